"""Command-line tools that come with the acquisition server."""

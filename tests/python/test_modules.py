import importlib.metadata

import veskacq
import veskdaq_rs


def test_modules_import_with_their_version():
    # The module reports the version the package was installed as.
    assert veskdaq_rs.__version__ == importlib.metadata.version("veskdaq")
    assert veskacq.__doc__

"""The API document at /openapi.json: valid OpenAPI 3.0, every route of the API with its
operation id, tag and responses, the models' schemas, and live answers that fit them."""

from __future__ import annotations

import pytest
from api_support import Api, api, root, start_server  # noqa: F401
from openapi_schema_validator import OAS30Validator
from openapi_spec_validator import validate

# Every route of the API: method, path, operation id, tag, documented response codes (those of
# the route table, plus 400 for routes reading a query and 400/415/422 for JSON bodies, and
# 401/403 of a server with tokens), and the role a token needs.
ROUTES = [
    ("put", "/server/data-format", "set_packager_configuration", "config", {200, 400}, "operate"),
    ("put", "/server/shutdown", "shutdown", "config", {200}, "admin"),
    ("get", "/server/debug-info", "debug_info", "config", {200, 500}, "read"),
    ("get", "/server/stats", "server_stats", "config", {200}, "read"),
    ("get", "/server/history", "server_history", "config", {200, 400}, "read"),
    ("get", "/server/alarms", "server_alarms", "config", {200}, "read"),
    ("get", "/metrics", "metrics", "config", {200}, "read"),
    ("put", "/connection/udp", "connect_udp", "connection", {200, 400}, "operate"),
    ("put", "/connection/serial", "configure_serial", "connection", {200, 400, 409, 500}, "operate"),
    ("put", "/connection/d2xx", "configure_d2xx", "connection", {200, 400, 409, 500}, "operate"),
    ("put", "/connection/d3xx", "connect_d3xx", "connection", {200, 400, 409, 500}, "operate"),
    ("get", "/connection/list", "list_connections", "connection", {200, 500}, "read"),
    ("get", "/connection/info", "connection_info", "connection", {200, 500}, "read"),
    ("put", "/connection/clear", "clear_buffers", "connection", {200, 409, 500}, "operate"),
    ("put", "/connection/disconnect", "disconnect", "connection", {200, 500}, "operate"),
    ("put", "/board/raw", "write", "board", {200, 400, 409, 415, 422, 500}, "admin"),
    ("get", "/board/raw", "read", "board", {200, 400, 408, 409, 415, 422, 500}, "admin"),
    ("post", "/acq", "create", "acquisition", {200, 400, 415, 422, 500}, "operate"),
    ("delete", "/acq", "delete", "acquisition", {200, 400, 500}, "operate"),
    ("put", "/acq/output", "set_output", "acquisition", {200, 400}, "operate"),
    ("get", "/acq/output", "get_output", "acquisition", {200}, "read"),
    ("get", "/acq/event", "event", "acquisition", {200, 400}, "read"),
    ("get", "/acq/show", "show", "acquisition", {200, 400}, "read"),
    ("get", "/acq/show-all", "show_all", "acquisition", {200, 400}, "read"),
    ("get", "/acq/list", "list", "acquisition", {200}, "read"),
    ("put", "/acq/move", "move_acquisition", "acquisition", {200, 400, 500}, "operate"),
    ("get", "/acq/misc-data", "misc_data", "acquisition", {200, 400, 500}, "read"),
    ("put", "/acq/misc-data", "set_misc_data", "acquisition", {200, 400, 500}, "operate"),
    ("get", "/monitor/event", "monitor_event", "monitor", {200, 404}, "read"),
    ("get", "/monitor/histograms", "monitor_histograms", "monitor", {200, 400, 404}, "read"),
    ("put", "/monitor/histograms/reset", "reset_monitor_histograms", "monitor", {200, 404}, "read"),
]

COMPONENTS = {
    "AcquisitionDetails", "AcquisitionList", "AcquisitionMetadata", "AllAcquisitionDetails",
    "ConnectionInfo", "ConnectionInfoResponse", "D2xxConfiguration", "D2xxConnectionInfo",
    "D2xxTimeouts", "D3xxConfiguration", "DataPackages", "DeviceList", "DeviceListEntry",
    "OutputAcquisition", "SerialConnectionInfo", "SystemInfo", "UdpConnectionInfo",
    "ServerAlarms", "ServerHistory",
    "LatestEvent", "PeakHistograms", "HistogramsReset",
}


@pytest.fixture
def document(api):
    response = api("GET", "/openapi.json")
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json"
    return response.json()


def references(value):
    if isinstance(value, dict):
        for key, member in value.items():
            if key == "$ref":
                yield member
            else:
                yield from references(member)
    elif isinstance(value, list):
        for item in value:
            yield from references(item)


def test_document_is_valid_openapi_3_0_with_its_info(document):
    validate(document)
    assert document["openapi"].startswith("3.0.")
    info = document["info"]
    assert (info["title"], info["version"], info["license"]) == ("veskdaq_rs", "0.2.5", {"name": ""})
    assert "back end" in info["description"] and "\n" not in info["description"]
    assert info["contact"]["name"] and "@" in info["contact"]["email"]


def test_every_route_is_listed_with_its_operation_tag_and_responses(document):
    paths = document["paths"]
    assert list(paths) == sorted(paths)
    listed = {
        (method, path): operation
        for path, operations in paths.items()
        for method, operation in operations.items()
    }
    assert set(listed) == {(method, path) for method, path, *_ in ROUTES}
    for method, path, operation_id, tag, statuses, role in ROUTES:
        operation = listed[(method, path)]
        assert operation["operationId"] == operation_id, path
        assert operation["tags"] == [tag], path
        assert {int(code) for code in operation["responses"]} == statuses | {401, 403}, path
        assert operation["description"].startswith(operation["summary"]), operation_id
        assert operation["x-required-role"] == role, operation_id
        assert operation["security"] == [{"bearer": []}], operation_id
        assert operation["description"].endswith(f"\n\nRequired role: `{role}`."), operation_id
    assert document["components"]["securitySchemes"]["bearer"]["scheme"] == "bearer"
    assert paths["/server/debug-info"]["get"]["operationId"] == "debug_info"
    assert set(paths["/acq/misc-data"]) == {"get", "put"}


def test_components_are_the_models_and_every_reference_resolves(document):
    schemas = document["components"]["schemas"]
    assert set(schemas) == COMPONENTS
    refs = list(references(document))
    assert refs
    for ref in refs:
        assert ref.startswith("#/components/schemas/") and ref.split("/")[-1] in schemas, ref
    system_info = schemas["SystemInfo"]
    assert system_info["description"] == "Struct holding debug information about the server."
    assert system_info["required"] == ["system", "disk_usage", "working_dir"]
    assert system_info["properties"]["system"]["type"] == "object"  # inline, not a reference


@pytest.mark.parametrize(
    "path, method, parameters",
    [
        ("/acq/show", "get", [("name", True), ("path", False), ("metadata", False),
                              ("len", False), ("chunk_count", False), ("total_size", False),
                              ("record", False)]),
        ("/acq/output", "put", [("name", False)]),
        ("/acq/event", "get", [("acquisition", True), ("index", True)]),
        ("/connection/d2xx", "put", [("serial_number", False), ("baud_rate", False),
                                     ("rts_cts", False), ("read_timeout_ms", False),
                                     ("write_timeout_ms", False)]),
        ("/connection/list", "get", []),
        ("/board/raw", "get", [("packages", False)]),
    ],
)
def test_query_parameters_come_from_the_models_in_order(document, path, method, parameters):
    listed = document["paths"][path][method].get("parameters", [])
    assert [(p["name"], p["required"]) for p in listed] == parameters
    assert all(p["in"] == "query" and p["description"] for p in listed)


def test_register_reads_are_documented_in_the_form_a_browser_can_send(document):
    """Browsers send no body with GET: the page's "Try it out" must offer the query form."""
    read = document["paths"]["/board/raw"]["get"]
    assert "requestBody" not in read
    (packages,) = read["parameters"]
    assert packages["schema"] == {"type": "array", "items": {"type": "string"}}
    assert packages.get("style", "form") == "form" and packages.get("explode", True)
    assert "requestBody" in document["paths"]["/board/raw"]["put"]


def test_live_answers_fit_their_documented_schemas(api, document):
    """The models' descriptions match what the handlers write."""
    assert api.create("run1").status_code == 200
    flags = {k: "true" for k in ("path", "metadata", "len", "chunk_count", "total_size")}
    answers = [
        ("/server/debug-info", {}),
        ("/connection/info", {}),
        ("/connection/list", {}),
        ("/acq/output", {}),
        ("/acq/list", {}),
        ("/acq/show", {"name": "run1", **flags}),
        ("/acq/show-all", flags),
    ]
    for path, params in answers:
        response = api("GET", path, params=params)
        assert response.status_code == 200, path
        documented = document["paths"][path]["get"]["responses"]["200"]["content"]
        schema = {**documented["application/json"]["schema"],
                  "components": document["components"]}
        OAS30Validator(schema).validate(response.json())


def test_api_page_redirects_and_its_files_load(api):
    redirect = api("GET", "/api", allow_redirects=False)
    assert redirect.status_code in (301, 302, 303, 307, 308)
    assert redirect.headers["Location"] == "/api/"
    page = api("GET", "/api")
    assert page.url.endswith("/api/") and page.status_code == 200
    assert page.headers["Content-Type"].startswith("text/html")
    assert 'id="swagger-ui"' in page.text
    initializer = api("GET", "/api/swagger-initializer.js").text
    assert '"/openapi.json"' in initializer and '"BaseLayout"' in initializer
    for name, content_type in [("swagger-ui-bundle.js", "text/javascript"),
                               ("swagger-ui.css", "text/css"),
                               ("favicon-32x32.png", "image/png")]:
        assert f"./{name}" in page.text
        response = api("GET", "/api/" + name)
        assert response.status_code == 200, name
        assert response.headers["Content-Type"].startswith(content_type)
        assert len(response.content) > 500
    assert api("GET", "/api/no-such-file.js").status_code == 404


def test_debug_page_is_served_at_root_and_index_with_its_jquery(api):
    root_page = api("GET", "/")
    index_page = api("GET", "/index.html")
    assert root_page.status_code == index_page.status_code == 200
    assert root_page.headers["Content-Type"].startswith("text/html")
    assert root_page.content == index_page.content
    assert "<title>Vesk Hardware Server - Debug Panel</title>" in root_page.text
    assert '<script src="/jquery-3.6.0.min.js">' in root_page.text
    jquery = api("GET", "/jquery-3.6.0.min.js")
    assert jquery.status_code == 200
    assert jquery.text.startswith("/*! jQuery v3.6.0 ")


@pytest.mark.parametrize("path, content_type, starts_with", [
    ("/chart-4.0.1.umd.js", "text/javascript", b"/*!\n * Chart.js v4.0.1\n"),
    ("/favicon.ico", "image/x-icon", b"\x00\x00\x01\x00"),  # an icon directory
])
def test_debug_page_plotting_library_and_icon_are_served(api, path, content_type, starts_with):
    page = api("GET", "/").text
    assert f'src="{path}"' in page or f'href="{path}"' in page
    response = api("GET", path)
    assert response.status_code == 200
    assert response.headers["Content-Type"].split(";")[0] == content_type
    assert response.content.startswith(starts_with)

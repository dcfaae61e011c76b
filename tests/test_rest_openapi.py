"""The REST API held to its OpenAPI document by schemathesis: requests made from the
document, against a live serve --http with a history store, each answer checked against
the document."""

import pytest

from live_support import Serve
from test_history_replay import fill_store
from test_map_feed import port_in_log
from test_rest_access import ADMIN, token_file

schemathesis = pytest.importorskip("schemathesis")
pytest.importorskip("websockets")
from hypothesis import HealthCheck, given, settings  # noqa: E402

EXAMPLES = 30
AUTHORIZED = {"Authorization": "Bearer " + ADMIN}
# Each answer as documented, and no server error; a schema-valid zone may still be
# refused (a polygon without area or crossing itself), so valid data need not pass.
CHECKS = [getattr(schemathesis.checks, name) for name in (
    "not_a_server_error", "status_code_conformance", "content_type_conformance",
    "response_schema_conformance", "negative_data_rejection")
    if hasattr(schemathesis.checks, name)]


def load_schema(url):
    if hasattr(schemathesis, "openapi") and hasattr(schemathesis.openapi, "from_url"):
        return schemathesis.openapi.from_url(url, headers=AUTHORIZED)    # schemathesis 4
    return schemathesis.from_uri(url, headers=AUTHORIZED)                # schemathesis 3


@pytest.fixture
def live_api(tmp_path):
    path = tmp_path / "zones.json"
    path.write_text('{"zones": [{"name": "Gate", "polygon": [[12, 2], [16, 2], [16, 6]]}]}')
    store = str(tmp_path / "h.db")
    fill_store(store)
    serve = Serve(["listen://127.0.0.1:0", "--http", "127.0.0.1:0", "--zones", str(path),
                   "--http-token-file", token_file(tmp_path), "--store", store])
    try:
        port = port_in_log(serve, "live map at http://127.0.0.1:")
        yield load_schema("http://127.0.0.1:%d/api/v1/openapi.json" % port), serve
    finally:
        serve.close()


def operations(schema):
    return [result.ok() for result in schema.get_all_operations()]


def test_the_api_keeps_its_document(live_api):
    """EXAMPLES requests of each operation, each answer checked (status, content type and
    schema as documented, no server error)."""
    schema, serve = live_api
    found = operations(schema)
    assert len(found) == 13
    for operation in found:
        @settings(max_examples=EXAMPLES, deadline=None, database=None,
                  suppress_health_check=list(HealthCheck))
        @given(operation.as_strategy())
        def check(case):
            case.call_and_validate(checks=CHECKS, headers=AUTHORIZED)
        check()
    assert "Traceback" not in serve.stderr() and "internal error" not in serve.stderr()

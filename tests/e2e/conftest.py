import pytest

import hwtest


@pytest.fixture
def upstream(tmp_path):
    """A local-mode instance for a routing front to send its upstream traffic to."""
    return hwtest.start_proxy(tmp_path / "upstream", mode="local")


@pytest.fixture(autouse=True)
def _kill_leftover_processes():
    yield
    hwtest.kill_all()

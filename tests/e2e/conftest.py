import pytest

import hwtest


@pytest.fixture(autouse=True)
def _kill_leftover_processes():
    yield
    hwtest.kill_all()

import travik


def test_version():
    assert travik.__version__ == "0.5.1"

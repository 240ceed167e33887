import veskacq
import veskdaq_rs


def test_modules_import_with_their_version():
    assert veskdaq_rs.__version__ == "0.2.5"
    assert veskacq.__doc__

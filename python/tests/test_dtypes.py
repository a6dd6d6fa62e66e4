"""The package's dtype facts are the library's: every dtype of the native
table has an array type whose width is the library's element size."""

import numpy as np

from st_reader import _native
from st_reader._dtypes import _TABLE, array_dtype


def test_every_library_dtype_has_an_array_type_of_its_width():
    rows = _native.dtypes()
    assert len(rows) == 22
    assert [text for text, _, _ in rows] == list(_TABLE)
    for text, bits, size in rows:
        raw, packed = array_dtype(text)
        assert packed == (bits < 8), text
        assert np.dtype(raw).itemsize == (1 if packed else size), text
        assert size * 8 == bits or (size == 0 and packed), text


def test_library_table_spells_the_format_texts():
    texts = {text: (bits, size) for text, bits, size in _native.dtypes()}
    assert texts["BF16"] == (16, 2)
    assert texts["C64"] == (64, 8)
    assert texts["F4"] == (4, 0)
    assert texts["F6_E3M2"] == (6, 0)
    assert texts["F8_E5M2FNUZ"] == (8, 1)

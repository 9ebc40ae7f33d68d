"""Converts raw frames of an interlaced CCD sensor with a cyan, magenta,
yellow and green filter mosaic into 16-bit RGB pictures."""

import os
from typing import Any, Dict, NamedTuple, Optional, Sequence, Tuple, Union

import numpy
import numpy.typing

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# A field's (offset, rows); None leaves a value to the size.
_Field = Tuple[Optional[int], Optional[int]]
_Fields = Tuple[_Field, _Field]
# bytes, bytearray, memoryview, mmap, a 1-D numpy.uint8 array, ...
_Raw = Union[bytes, bytearray, memoryview, numpy.typing.NDArray[numpy.uint8], object]
_Rgb = numpy.typing.NDArray[numpy.uint16]
_Picture = Union[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.uint8]]
# 'auto', 'none' or (r, g, b) multipliers.
_Balance = Union[str, Tuple[float, float, float]]
# 'auto' or a number of stops.
_Exposure = Union[str, float]
# A master: real numbers of shape (height, width).
_Master = Optional[numpy.typing.ArrayLike]
# 'none', 'auto' or pixels (x, y).
_Hot = Union[str, Sequence[Tuple[int, int]], numpy.typing.NDArray[numpy.integer]]

class FramePars(NamedTuple):
    width: int
    height: int
    pattern: str
    fields: Tuple[Tuple[int, int], Tuple[int, int]]
    file_size: Optional[int]
    found_default: bool

def convert(
    raw: _Raw,
    mode: int = 0,
    lsq: bool = False,
    width: Optional[int] = None,
    height: Optional[int] = None,
    pattern: Optional[str] = None,
    fields: Optional[_Fields] = None,
    threads: int = 0,
    render: str = "linear",
    white_balance: _Balance = "auto",
    exposure: _Exposure = "auto",
    depth: Optional[int] = None,
    bias: _Master = None,
    dark: _Master = None,
    flat: _Master = None,
    dark_scale: float = 1.0,
    hot: _Hot = "none",
) -> _Picture: ...
def calibrate(
    mosaic: numpy.typing.NDArray[numpy.uint16],
    pattern: Optional[str] = None,
    bias: _Master = None,
    dark: _Master = None,
    flat: _Master = None,
    dark_scale: float = 1.0,
    hot: _Hot = "none",
) -> numpy.typing.NDArray[numpy.uint16]: ...
def render_display(
    rgb: _Rgb, white_balance: _Balance = "auto", exposure: _Exposure = "auto", depth: int = 16
) -> _Picture: ...
def frame_pars(
    size: int,
    width: Optional[int] = None,
    height: Optional[int] = None,
    pattern: Optional[str] = None,
    fields: Optional[_Fields] = None,
) -> FramePars: ...
def write(
    path: _Path,
    rgb: _Picture,
    format: Optional[str] = None,
    profile: bool = False,
    threads: int = 0,
    render: str = "linear",
    quality: int = 92,
    metadata: Optional[bool] = None,
) -> None: ...
def convert_file(
    input: _Path,
    output: Optional[_Path] = None,
    mode: int = 0,
    lsq: bool = False,
    width: Optional[int] = None,
    height: Optional[int] = None,
    pattern: Optional[str] = None,
    fields: Optional[_Fields] = None,
    format: Optional[str] = None,
    profile: bool = False,
    threads: int = 0,
    render: str = "linear",
    white_balance: _Balance = "auto",
    exposure: _Exposure = "auto",
    depth: Optional[int] = None,
    quality: int = 92,
    mosaic: bool = False,
    compress: str = "none",
    metadata: Optional[bool] = None,
    bias: Optional[_Path] = None,
    dark: Optional[_Path] = None,
    flat: Optional[_Path] = None,
    dark_scale: float = 1.0,
    hot: Union[str, _Path] = "none",
) -> str: ...
def mosaic(
    raw: _Raw,
    width: Optional[int] = None,
    height: Optional[int] = None,
    pattern: Optional[str] = None,
    fields: Optional[_Fields] = None,
    threads: int = 0,
) -> Tuple[numpy.typing.NDArray[numpy.uint16], str]: ...
def master(
    frames: Union[Sequence[numpy.typing.ArrayLike], numpy.typing.ArrayLike],
    combine: str = "median",
    kind: str = "bias",
    sigma: float = 3.0,
    iterations: int = 5,
    clip_centre: str = "median",
    clip_spread: str = "std",
) -> numpy.typing.NDArray[numpy.float32]: ...


def metadata(path: _Path) -> Dict[str, Any]: ...

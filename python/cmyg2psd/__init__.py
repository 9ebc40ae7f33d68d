from ._core import FramePars, __doc__, __version__, convert, convert_file, frame_pars, render_display, write
from ._metadata import metadata

__all__ = ["FramePars", "convert", "convert_file", "frame_pars", "metadata", "render_display", "write"]

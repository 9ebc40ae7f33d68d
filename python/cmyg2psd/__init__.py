from ._core import (FramePars, __doc__, __version__, calibrate, convert, convert_file, frame_pars, master, mosaic,
                    render_display, write)
from ._metadata import metadata

__all__ = ["FramePars", "calibrate", "convert", "convert_file", "frame_pars", "master", "metadata", "mosaic",
           "render_display", "write"]

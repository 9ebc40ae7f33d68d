from ._core import (FramePars, __doc__, __version__, calibrate, convert, convert_file, frame_pars, render_display,
                    write)

__all__ = ["FramePars", "calibrate", "convert", "convert_file", "frame_pars", "render_display", "write"]

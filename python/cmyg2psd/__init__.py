from ._core import FramePars, __doc__, __version__, convert, convert_file, frame_pars, master, render_display, write

__all__ = ["FramePars", "convert", "convert_file", "frame_pars", "master", "render_display", "write"]

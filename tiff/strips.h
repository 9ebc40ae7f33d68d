#pragma once

// TIFF's sink for a grey mosaic or a compressed picture: strips made on the
// workers (tiff/strips.cpp); the provenance both TIFF sinks carry
// (tiff/sink.cpp).

#include "convert/picture.h"
#include "convert/row_sink.h"
#include "tiff/writer.h"

namespace cmyg2psd {

using TTiffSink = TRowSink<TTiffWriter>;

// The provenance's packet for the writer to set with its first tags (its
// digest perhaps still a placeholder; libtiff takes tag 700 only before
// the first strip); false when the input could not be read through.
bool tiff_early_provenance(TTiffSink& s);
// tiff_end with the final packet written over that one and the summary as
// the ImageDescription.
bool tiff_end_provenance(TTiffSink& s);

TSink tiff_strip_shape(const TPictureJob& form);
TResult tiff_strip_write(const TPictureJob& job);

}  // namespace cmyg2psd

#include "broadcast/jpeg_encode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace broadcast {

namespace {

// Errors leave through longjmp to the encoding call, with libjpeg's message.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings are not worth a line on stderr

// Compressed bytes grow a std::string.
struct StringDest {
  jpeg_destination_mgr pub;
  std::string* out;
  std::size_t used;
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  d->out->resize(std::max<std::size_t>(65536, d->out->capacity()));
  d->used = 0;
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data());
  d->pub.free_in_buffer = d->out->size();
}

boolean dest_grow(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  const std::size_t used = d->out->size();  // the whole buffer is full
  d->out->resize(used * 2);
  d->pub.next_output_byte = reinterpret_cast<JOCTET*>(d->out->data()) + used;
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<StringDest*>(cinfo->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

}  // namespace

struct JpegEncoder::Impl {
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  StringDest dest{};
  std::string buffer;
  std::vector<JSAMPROW> rows;
};

JpegEncoder::JpegEncoder() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.cinfo.err = jpeg_std_error(&m.err.pub);
  m.err.pub.error_exit = on_error;
  m.err.pub.output_message = on_message;
  if (setjmp(m.err.jump)) throw JpegError(std::string("cannot start the JPEG encoder: ") + m.err.message);
  jpeg_create_compress(&m.cinfo);
  m.dest.pub.init_destination = dest_init;
  m.dest.pub.empty_output_buffer = dest_grow;
  m.dest.pub.term_destination = dest_term;
  m.dest.out = &m.buffer;
  m.cinfo.dest = &m.dest.pub;
}

JpegEncoder::~JpegEncoder() { jpeg_destroy_compress(&impl_->cinfo); }

std::string JpegEncoder::encode_bgrx(const std::uint8_t* pixels, int width, int height, std::size_t stride,
                                     int quality, int subsampling) {
  Impl& m = *impl_;
  if (!pixels || width <= 0 || height <= 0 || stride < static_cast<std::size_t>(width) * 4)
    throw JpegError("cannot encode the frame: no picture");
  m.rows.resize(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) m.rows[y] = const_cast<JSAMPROW>(pixels + stride * y);
  jpeg_compress_struct& ci = m.cinfo;
  if (setjmp(m.err.jump)) {
    jpeg_abort_compress(&ci);
    throw JpegError(std::string("cannot encode the frame: ") + m.err.message);
  }
  ci.image_width = static_cast<JDIMENSION>(width);
  ci.image_height = static_cast<JDIMENSION>(height);
  ci.input_components = 4;
  ci.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&ci);  // standard tables, baseline, JFIF
  jpeg_set_quality(&ci, std::clamp(quality, 1, 100), TRUE);
  ci.optimize_coding = FALSE;
  ci.dct_method = JDCT_ISLOW;
  const int h = subsampling <= 0 ? 1 : 2, v = subsampling >= 2 ? 2 : 1;
  ci.comp_info[0].h_samp_factor = h;
  ci.comp_info[0].v_samp_factor = v;
  for (int i = 1; i < 3; ++i) ci.comp_info[i].h_samp_factor = ci.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&ci, TRUE);
  while (ci.next_scanline < ci.image_height)
    jpeg_write_scanlines(&ci, m.rows.data() + ci.next_scanline, ci.image_height - ci.next_scanline);
  jpeg_finish_compress(&ci);
  std::string out;
  out.swap(m.buffer);
  m.buffer.reserve(out.size() + out.size() / 4);  // the next frame is about as large
  return out;
}

}  // namespace broadcast

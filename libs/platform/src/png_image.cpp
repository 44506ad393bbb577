#include "brimvale/platform/png_image.hpp"

#include <csetjmp>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <png.h>

#include "brimvale/base/error.hpp"

namespace brimvale::platform {
namespace {

// libpng reports failures by longjmp: the jobs below keep every object with a destructor
// outside the frame that calls setjmp, and that frame touches them only through a pointer.
struct PngFailure {
  char message[256] = {};
};

void png_record_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message != nullptr ? message : "libpng error");
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}

struct PngWriteJob {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
  Bytes out;
  PngFailure failure;
  const char* step = "png write_header";
};

void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  job->out.insert(job->out.end(), data, data + size);
}

void png_no_flush(png_structp) {}

bool run_png_write(PngWriteJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job->failure, png_record_error, png_ignore_warning);
  if (png == nullptr) {
    std::snprintf(job->failure.message, sizeof job->failure.message, "%s", "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, job, png_append, png_no_flush);
  png_set_IHDR(png, info, job->width, job->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  job->step = "png write_image_data";
  const std::size_t stride = static_cast<std::size_t>(job->width) * 4;
  for (std::uint32_t y = 0; y < job->height; ++y) {
    png_write_row(png, job->pixels + stride * y);
  }
  job->step = "png finish";
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct PngReadJob {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool grey_to_rgb = false;
  PngFailure failure;
  const char* step = "png read_info";
  bool too_large = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colour_type = 0;
  std::size_t row_bytes = 0;
  Bytes pixels;
};

void png_take(png_structp png, png_bytep out, png_size_t size) {
  auto* job = static_cast<PngReadJob*>(png_get_io_ptr(png));
  if (job->in.size() - job->pos < size) png_error(png, "unexpected end of data");
  std::memcpy(out, job->in.data() + job->pos, size);
  job->pos += size;
}

bool run_png_read(PngReadJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job->failure, png_record_error, png_ignore_warning);
  if (png == nullptr) {
    std::snprintf(job->failure.message, sizeof job->failure.message, "%s", "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, job, png_take);
  // The size check below is ours; libpng's own limit would only give a vaguer text.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  job->width = png_get_image_width(png, info);
  job->height = png_get_image_height(png, info);
  if (job->width > kPngMaxSidePixels || job->height > kPngMaxSidePixels ||
      static_cast<std::uint64_t>(job->width) * job->height > kPngMaxPixels) {
    job->too_large = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_expand(png);
  png_set_strip_16(png);
  if (job->grey_to_rgb) png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  job->colour_type = png_get_color_type(png, info);
  job->row_bytes = png_get_rowbytes(png, info);
  job->step = "png next_frame";
  job->pixels.resize(job->row_bytes * job->height);
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < job->height; ++y) {
      png_read_row(png, job->pixels.data() + job->row_bytes * y, nullptr);
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

const char* png_colour_name(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY:
      return "Grayscale";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "GrayscaleAlpha";
    case PNG_COLOR_TYPE_PALETTE:
      return "Indexed";
    case PNG_COLOR_TYPE_RGB:
      return "Rgb";
    default:
      return "Rgba";
  }
}

}  // namespace

Bytes encode_rgba_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (pixels > std::numeric_limits<std::size_t>::max() / 4) throw Error("rgba dimensions overflow");
  const std::size_t expected = static_cast<std::size_t>(pixels) * 4;
  if (rgba.size() != expected) {
    throw Error(fmt::format("rgba length {} != width*height*4 ({}x{}*4={})", rgba.size(), width, height, expected));
  }
  if (width == 0 || height == 0) {
    throw Error(fmt::format("refusing to encode a zero-dimension image ({}x{})", width, height));
  }
  PngWriteJob job;
  job.width = width;
  job.height = height;
  job.pixels = rgba.data();
  job.out.reserve(expected / 4 + 1024);
  if (!run_png_write(&job)) throw Error(job.step, std::make_exception_ptr(Error(job.failure.message)));
  return std::move(job.out);
}

RgbaImage decode_png_rgba(std::span<const std::uint8_t> png, PngDecodeOptions options) {
  PngReadJob job;
  job.in = png;
  job.grey_to_rgb = options.grey_to_rgb;
  if (!run_png_read(&job)) {
    if (job.too_large) {
      throw Error("png read_info",
                  std::make_exception_ptr(Error(fmt::format("image too large ({}x{})", job.width, job.height))));
    }
    throw Error(job.step, std::make_exception_ptr(Error(job.failure.message)));
  }
  RgbaImage image{job.width, job.height, {}};
  if (job.colour_type == PNG_COLOR_TYPE_RGBA) {
    image.rgba = std::move(job.pixels);
  } else if (job.colour_type == PNG_COLOR_TYPE_RGB) {
    const std::size_t count = job.pixels.size() / 3;
    image.rgba.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(&image.rgba[i * 4], &job.pixels[i * 3], 3);
      image.rgba[i * 4 + 3] = 255;
    }
  } else {
    throw Error(fmt::format("unsupported PNG color type after expand: {}", png_colour_name(job.colour_type)));
  }
  const std::uint64_t pixels = static_cast<std::uint64_t>(image.width) * image.height;
  if (pixels > std::numeric_limits<std::size_t>::max() / 4) throw Error("dimensions overflow");
  const std::size_t expected = static_cast<std::size_t>(pixels) * 4;
  if (image.rgba.size() != expected) {
    throw Error(fmt::format("decoded byte length {} != width*height*4 ({}x{}*4={})", image.rgba.size(), image.width,
                            image.height, expected));
  }
  return image;
}

}  // namespace brimvale::platform

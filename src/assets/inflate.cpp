#include "assets/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace lorn {

struct RawInflater::State {
  Source source;
  std::vector<char> input;
  z_stream z{};
  bool ok = false;
  bool ended = false;
  bool sourceEnded = false;
  bool fault = false;

  ~State() {
    if (ok) ::inflateEnd(&z);
  }

  std::unexpected<Error> own(ErrorKind kind, std::string text) {
    fault = true;
    return fail(kind, std::move(text));
  }
};

RawInflater::RawInflater(Source source, std::size_t inputChunk)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->input.resize(std::clamp<std::size_t>(inputChunk, 1, std::numeric_limits<uInt>::max()));
  // Negative window bits: raw DEFLATE, without a zlib header or trailer.
  state_->ok = ::inflateInit2(&state_->z, -MAX_WBITS) == Z_OK;
}

RawInflater::RawInflater(RawInflater&&) noexcept = default;
RawInflater& RawInflater::operator=(RawInflater&&) noexcept = default;
RawInflater::~RawInflater() = default;

bool RawInflater::ready() const { return state_->ok; }
bool RawInflater::fault() const { return state_->fault; }

Result<std::size_t> RawInflater::read(std::span<char> out) {
  State& s = *state_;
  if (!s.ok) return s.own(ErrorKind::system, "inflate: cannot initialise");
  if (s.ended || out.empty()) return 0;
  for (;;) {
    if (s.z.avail_in == 0 && !s.sourceEnded) {
      auto n = s.source(std::span<char>(s.input));
      if (!n) return fail(n.error());
      if (*n == 0) s.sourceEnded = true;
      s.z.next_in = reinterpret_cast<Bytef*>(s.input.data());
      s.z.avail_in = static_cast<uInt>(*n);
    }
    const auto room =
        static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
    s.z.next_out = reinterpret_cast<Bytef*>(out.data());
    s.z.avail_out = room;
    const int rc = ::inflate(&s.z, Z_NO_FLUSH);
    const std::size_t produced = room - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.ended = true;
      return produced;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return s.own(ErrorKind::format,
                   std::string("inflate: ") + (s.z.msg ? s.z.msg : "corrupt data"));
    }
    if (produced > 0) return produced;
    // Nothing came out although all the input went in: the compressed data ended before the
    // stream did, and no later call could make progress.
    if (s.z.avail_in == 0 && s.sourceEnded) {
      return s.own(ErrorKind::format, "inflate: unexpected end of compressed data");
    }
  }
}

}  // namespace lorn

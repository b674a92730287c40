// Raw DEFLATE (no zlib or gzip wrapper) decompressed from any source of compressed bytes: the
// deflated entries of a zip archive on disk and the deflated ranges of an update archive on the
// server are the same format and share this one reader.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "base/error.hpp"

namespace lorn {

class RawInflater {
 public:
  // Fills the buffer with up to its size in compressed bytes; 0 when there are no more.
  using Source = std::function<Result<std::size_t>(std::span<char>)>;

  // inputChunk is the most the source is asked for at a time.
  explicit RawInflater(Source source, std::size_t inputChunk = 64 * 1024);
  RawInflater(RawInflater&&) noexcept;
  RawInflater& operator=(RawInflater&&) noexcept;
  ~RawInflater();

  // False when zlib could not set up its state (no memory); read then fails at once.
  bool ready() const;

  // Up to out.size() decompressed bytes; 0 once the stream has ended (or for an empty buffer).
  // A source error comes back as it is. The inflater's own errors are "inflate: cannot
  // initialise", "inflate: <zlib's message or 'corrupt data'>" for damaged data and
  // "inflate: unexpected end of compressed data" when the source ends before the stream does;
  // after one of these, fault() is true, so that a caller with error texts of its own can tell
  // them from the source's.
  Result<std::size_t> read(std::span<char> out);
  bool fault() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace lorn

// libFuzzer harness for the container reader: no sanitizer report, no read
// past the input, output bounded by the input, the same bytes as zlib
// whenever zlib accepts and a refusal whenever it refuses (a zlib stream's
// window size aside); and for the decoding of a piece from a block start
// found by search.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "peers.h"

namespace tz = tuvaro::zlib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  const tz::Format format = tz::Format(mode % 3);
  const int threads = (mode & 4) ? 4 : 1;
  const tz::Engine engine = (mode & 8) ? tz::Engine::libz : tz::Engine::builtin;
  // The input ends where an inaccessible page begins: no read past it.
  static codec_test::PageEnd guard;
  data = guard.place(data, size);

  tz::Buffer buf{};
  tz::detail::Out out{nullptr, 0, 0, &buf, SIZE_MAX};
  size_t consumed = 0;
  const bool ok = tz::detail::inflate_framed(data, size, out, format, threads, engine, false, &consumed, nullptr);
  // DEFLATE expands at most 1032 times, plus a copy's worth.
  if (out.len > 1032 * size + 258) std::abort();
  if (ok && consumed > size) std::abort();

  codec_test::Bytes ref;
  if (codec_test::zlib_decompress(codec_test::Bytes(data, data + size), format, ref)) {
    // zlib reads one gzip member; a later one may be refused by us only
    // when it is itself broken, so compare the first member's bytes.
    if (format != tz::Format::gzip && (!ok || out.len != ref.size())) std::abort();
    if (ok && (out.len < ref.size() || (ref.size() && std::memcmp(out.data, ref.data(), ref.size()) != 0)))
      std::abort();
  } else if (ok && format != tz::Format::zlib) {
    // What we accept zlib accepts too; in a zlib stream zlib may also hold
    // distances to the window size its header declares, which we do not.
    std::abort();
  }
  // The same stream into a fixed destination of exactly its size: nothing
  // may be written past it.
  if (ok && format == tz::Format::raw) {
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(out.len ? out.len : 1));
    tz::detail::Out fixed{exact, 0, out.len, nullptr, SIZE_MAX};
    size_t used = 0;
    if (!tz::detail::inflate_framed(data, size, fixed, format, threads, engine, false, &used, nullptr) ||
        fixed.len != out.len || (out.len && std::memcmp(exact, out.data, out.len) != 0))
      std::abort();
    std::free(exact);
  }
  std::free(buf.data);

  // A piece found by search past the input's first quarter: bounded, and
  // when it decodes to its final block, its bytes with a window of zeros are
  // those of a serial decode from its start after 32 KiB of zeros, with the
  // same engine (the piece's first blocks are decoded by the built-in one).
  if (mode & 16) {
    namespace td = tz::detail;
    td::FoundPiece piece;
    td::search_piece(data, size, 8 * (size / 4), 8 * size, SIZE_MAX, td::choose_engine(engine), SIZE_MAX, piece);
    if (piece.length() > 1032 * size + 258) std::abort();
    if (piece.result.status == 0) {
      tz::Buffer serial{};
      serial.reserve(td::kWindow);
      std::memset(serial.data, 0, td::kWindow);
      td::Out o{serial.data, td::kWindow, serial.cap, &serial, SIZE_MAX};
      const td::SegmentResult r = td::segment(td::choose_engine(engine), data, size, piece.start_bit, SIZE_MAX, o);
      if (r.status != 0 || r.end_bit != piece.result.end_bit || o.len - td::kWindow != piece.length()) std::abort();
      std::vector<uint8_t> zeros(td::kWindow, 0), got(piece.length());
      td::resolve_marked(piece.head.data, piece.head.len, zeros.data(), got.data(), 0);
      if (piece.tail_len()) std::memcpy(got.data() + piece.head.len, piece.tail.data + td::kWindow, piece.tail_len());
      if (!got.empty() && std::memcmp(got.data(), o.data + td::kWindow, got.size()) != 0) std::abort();
      std::free(serial.data);
    }
  }
  return 0;
}

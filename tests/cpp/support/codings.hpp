// Content codings written by hand, for servers in tests: gzip, deflate
// (zlib), br and zstd streams whose data travels in stored (uncompressed)
// blocks, plus a deflate block that repeats one byte, for a body far larger
// decoded than sent. Each coder takes the body in pieces and returns one wire
// piece per body piece, the last one closing the stream; every wire piece
// ends on a block boundary, as a compressor leaves its output after a flush
// (zlib's Z_SYNC_FLUSH), so a decoder can hand each piece's data on at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar_test::codings {

using Pieces = std::vector<std::string>;

inline std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : data) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::uint32_t adler32(std::string_view data) {
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (unsigned char byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

inline void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

inline void put_be32(std::string& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Bits in the order deflate and brotli read them: from the low bit of each byte.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit((value >> i) & 1u);
  }
  // A Huffman code: its most significant bit goes first.
  void code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  void align() {
    if (count_ > 0) flush_byte();
  }
  void bytes(std::string_view data) { out_.append(data); }  // after align()
  // What was written since the last take, which must end aligned.
  std::string take() { return std::exchange(out_, {}); }

 private:
  void bit(std::uint32_t b) {
    acc_ |= b << count_;
    if (++count_ == 8) flush_byte();
  }
  void flush_byte() {
    out_ += static_cast<char>(acc_);
    acc_ = 0;
    count_ = 0;
  }

  std::string out_;
  std::uint32_t acc_ = 0;
  int count_ = 0;
};

// Raw deflate: each piece one stored block (at most 65535 bytes), then an
// empty final stored block.
inline Pieces deflate_stored(const Pieces& body) {
  Pieces out;
  for (const auto& piece : body) {
    std::string block(1, '\0');  // BFINAL 0, BTYPE 00, then aligned
    put_le(block, static_cast<std::uint32_t>(piece.size()), 2);
    put_le(block, static_cast<std::uint32_t>(~piece.size() & 0xffff), 2);
    out.push_back(block + piece);
  }
  out.emplace_back(std::string("\x01\x00\x00\xff\xff", 5));
  return out;
}

// Raw deflate of `count` bytes `byte` in one block with the fixed codes: a
// literal, then copies of 258 bytes at distance 1 (13 bits each), then what
// is left as literals; short when `count - 1` is a multiple of 258.
inline std::string deflate_run(char byte, std::size_t count) {
  BitWriter w;
  w.bits(1, 1);  // BFINAL
  w.bits(1, 2);  // fixed Huffman codes
  auto literal = [&](unsigned char c) {
    if (c < 144)
      w.code(0x30 + c, 8);
    else
      w.code(0x190 + (c - 144), 9);
  };
  std::size_t left = count;
  if (left > 0) {
    literal(static_cast<unsigned char>(byte));
    --left;
  }
  for (; left >= 258; left -= 258) {
    w.code(0xc0 + (285 - 280), 8);  // length 258
    w.code(0, 5);                   // distance 1
  }
  for (; left > 0; --left) literal(static_cast<unsigned char>(byte));
  w.code(0, 7);  // end of block
  w.align();
  return w.take();
}

inline std::string joined(const Pieces& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

inline std::string gzip_header() {
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
}

inline std::string gzip_trailer(std::string_view body) {
  std::string out;
  put_le(out, crc32(body), 4);
  put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  return out;
}

inline Pieces gzip(const Pieces& body) {
  Pieces out = deflate_stored(body);
  out.front().insert(0, gzip_header());
  out.back() += gzip_trailer(joined(body));
  return out;
}

// "deflate" as HTTP means it: the zlib format.
inline Pieces zlib(const Pieces& body) {
  Pieces out = deflate_stored(body);
  out.front().insert(0, std::string("\x78\x01", 2));
  put_be32(out.back(), adler32(joined(body)));
  return out;
}

// Brotli: each piece (1 to 65536 bytes) one uncompressed meta-block, then an
// empty last meta-block.
inline Pieces brotli(const Pieces& body) {
  BitWriter w;
  w.bits(0, 1);  // WBITS 16
  Pieces out;
  for (const auto& piece : body) {
    w.bits(0, 1);  // ISLAST
    w.bits(0, 2);  // MNIBBLES: 4
    w.bits(static_cast<std::uint32_t>(piece.size() - 1), 16);
    w.bits(1, 1);  // ISUNCOMPRESSED
    w.align();
    w.bytes(piece);
    out.push_back(w.take());
  }
  w.bits(1, 1);  // ISLAST
  w.bits(1, 1);  // ISLASTEMPTY
  w.align();
  out.push_back(w.take());
  return out;
}

// Zstandard: one frame, each piece (at most 128 KiB) one raw block, then an
// empty last block.
inline Pieces zstd(const Pieces& body) {
  auto block_header = [](bool last, std::size_t size) {
    std::string out;
    put_le(out, static_cast<std::uint32_t>((size << 3) | (last ? 1u : 0u)), 3);
    return out;
  };
  Pieces out;
  for (const auto& piece : body) out.push_back(block_header(false, piece.size()) + piece);
  out.push_back(block_header(true, 0));
  // Magic number; no content size, checksum or dictionary; a 128 KiB window.
  out.front().insert(0, std::string("\x28\xb5\x2f\xfd\x00\x38", 6));
  return out;
}

}  // namespace velmar_test::codings

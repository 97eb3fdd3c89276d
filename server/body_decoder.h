// A response body as the server encoded it (Content-Encoding), turned back into the file's
// bytes here with zlib rather than inside libcurl: only here can a compressed stream that
// stops before its end be told from a complete one, and only here does decoding go as fast as
// the caller takes the bytes, so that a body that compresses a thousandfold costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace rq7 {

enum class BodyCoding {
    Identity,    // sent as stored
    Gzip,        // gzip or x-gzip: its CRC and length are checked
    Deflate,     // the zlib form HTTP names, or the raw deflate form some servers send
    Unsupported, // a coding this tool does not decode (br, zstd, compress, a chain of two)
};

// The coding a Content-Encoding value names; identity entries are ignored.
BodyCoding CodingOf(const std::string& contentEncoding);

class BodyDecoder {
public:
    BodyDecoder();
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // A new body begins.
    void Begin(BodyCoding coding);

    // Decodes from in into out until the input is used or the output is full; both are
    // advanced past what was taken and given. False when the data is damaged: a stream that
    // does not decode, a checksum or length that does not match, or bytes after its end.
    bool Decode(const std::uint8_t*& in, std::size_t& inSize, std::uint8_t*& out,
                std::size_t& outRoom);

    // The last Decode filled the output: more may come without more input.
    bool OutputPending() const { return outputPending_; }
    // Every byte of an encoded body must come from a stream that reached its end; a plain
    // body has no end of its own (its framing tells).
    bool Complete() const { return coding_ == BodyCoding::Identity || ended_; }
    bool Encoded() const { return coding_ != BodyCoding::Identity; }
    bool Damaged() const { return damaged_; }

private:
    bool Start();
    bool Inflate(const std::uint8_t*& in, std::size_t& inSize, std::uint8_t*& out,
                 std::size_t& outRoom);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    BodyCoding coding_ = BodyCoding::Identity;
    bool started_ = false;
    bool ended_ = false;
    bool damaged_ = false;
    bool outputPending_ = false;
    // A deflate body's form is told by its first two bytes, which may come in two pushes.
    std::uint8_t head_[2] = {};
    std::size_t headSize_ = 0;
    std::size_t headUsed_ = 0;
};

} // namespace rq7

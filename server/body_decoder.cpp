/*
 * Maps a Content-Encoding value to one coding and undoes that coding piece by piece, into whatever
 * room the caller offers. Begin resets the state for a body, and Decode then keeps its place from
 * one call to the next. Identity bytes are copied; gzip and deflate go through one zlib stream,
 * which Start prepares once Decode has the input it needs to choose the form. Damage sticks: after
 * a failure Decode refuses until the next Begin.
 */
#include "body_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace rq7 {

namespace {

constexpr int kZlibWindow = 15;      // the zlib header names the window; 15 takes any
constexpr int kGzipWindow = 15 + 16; // gzip only, trailer checked
// A negative window tells zlib to expect neither header nor trailer, so this form carries no
// checksum to verify.
constexpr int kRawWindow = -15;

std::string LowerTrimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    // The last match exists because the first did: " GZip\t" gives first 1 and last 4, so 4
    // characters are kept.
    std::string out = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// A zlib header: compression method 8, a window zlib can take, and the check bits.
bool IsZlibHeader(const std::uint8_t* head) {
    // For example 0x78 0x9C passes: method 8, window 7, and 0x789C is 30876, which is 31 * 996.
    return (head[0] & 0x0F) == 8 && (head[0] >> 4) <= 7 && ((head[0] << 8) | head[1]) % 31 == 0;
}

} // namespace

struct BodyDecoder::Stream {
    // Zeroed, so zlib finds null allocator pointers and uses its own allocator.
    z_stream z{};
    bool initialised = false;
    ~Stream() {
        if (initialised) {
            inflateEnd(&z);
        }
    }
};

BodyCoding CodingOf(const std::string& contentEncoding) {
    BodyCoding coding = BodyCoding::Identity;
    std::size_t begin = 0;
    // An empty value still takes one pass and stays Identity; at the last entry comma equals the
    // size, so begin moves past it and the loop ends.
    while (begin <= contentEncoding.size()) {
        const auto comma = std::min(contentEncoding.find(',', begin), contentEncoding.size());
        const std::string name = LowerTrimmed(contentEncoding.substr(begin, comma - begin));
        begin = comma + 1;
        if (name.empty() || name == "identity") {
            continue;
        }
        BodyCoding one = BodyCoding::Unsupported;
        if (name == "gzip" || name == "x-gzip") {
            one = BodyCoding::Gzip;
        } else if (name == "deflate") {
            one = BodyCoding::Deflate;
        }
        // Two codings over each other are not something an update server sends.
        coding = coding == BodyCoding::Identity ? one : BodyCoding::Unsupported;
    }
    // "gzip, identity" gives Gzip, "gzip, deflate" gives Unsupported, and no later entry can turn
    // Unsupported back.
    return coding;
}

BodyDecoder::BodyDecoder() : stream_(std::make_unique<Stream>()) {}

// Defined here because unique_ptr can delete a Stream only where the type is complete.
BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::Begin(BodyCoding coding) {
    coding_ = coding;
    started_ = false;
    ended_ = false;
    // An unsupported coding counts as damaged from the outset, so Decode fails before it touches
    // any input.
    damaged_ = coding == BodyCoding::Unsupported;
    outputPending_ = false;
    headSize_ = 0;
    headUsed_ = 0;
}

bool BodyDecoder::Start() {
    int window = kGzipWindow;
    if (coding_ == BodyCoding::Deflate) {
        window = IsZlibHeader(head_) ? kZlibWindow : kRawWindow;
    }
    z_stream& z = stream_->z;
    // One inflate state for the client's life: a new body resets it instead of allocating.
    const int result = stream_->initialised ? inflateReset2(&z, window) : inflateInit2(&z, window);
    // Stays true when a later reset fails, so that the destructor still frees the zlib state.
    stream_->initialised = stream_->initialised || result == Z_OK;
    started_ = result == Z_OK;
    return started_;
}

bool BodyDecoder::Inflate(const std::uint8_t*& in, std::size_t& inSize, std::uint8_t*& out,
                          std::size_t& outRoom) {
    z_stream& z = stream_->z;
    // zlib counts in uInt; a push is far smaller, but stay within it.
    constexpr std::size_t kMost = std::numeric_limits<uInt>::max();
    outputPending_ = false;
    while (!ended_ && outRoom > 0) {
        const std::size_t inNow = std::min(inSize, kMost);
        const std::size_t outNow = std::min(outRoom, kMost);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(inNow);
        z.next_out = out;
        z.avail_out = static_cast<uInt>(outNow);
        const int result = inflate(&z, Z_NO_FLUSH);
        const std::size_t took = inNow - z.avail_in;
        const std::size_t gave = outNow - z.avail_out;
        in += took;
        inSize -= took;
        out += gave;
        outRoom -= gave;
        if (result == Z_STREAM_END) {
            ended_ = true;
        } else if (result == Z_BUF_ERROR || (result == Z_OK && took == 0 && gave == 0)) {
            break; // needs more input
        } else if (result != Z_OK) {
            damaged_ = true; // Z_DATA_ERROR (also a wrong CRC or length), Z_NEED_DICT
            return false;
        }
        if (inSize == 0 && outRoom > 0) {
            break;
        }
    }
    // This also catches bytes from a later call, where the loop no longer runs because ended_ is
    // already set.
    if (ended_ && inSize > 0) {
        damaged_ = true; // bytes after the end are not part of any file
        return false;
    }
    // zlib may still hold output when the room runs out exactly; if it holds none, the next call
    // with room gives nothing and clears the flag.
    outputPending_ = !ended_ && outRoom == 0;
    return true;
}

bool BodyDecoder::Decode(const std::uint8_t*& in, std::size_t& inSize, std::uint8_t*& out,
                         std::size_t& outRoom) {
    if (damaged_) {
        return false;
    }
    if (coding_ == BodyCoding::Identity) {
        const std::size_t now = std::min(inSize, outRoom);
        if (now > 0) {
            std::memcpy(out, in, now);
        }
        in += now;
        inSize -= now;
        out += now;
        outRoom -= now;
        return true;
    }
    if (!started_) {
        if (coding_ == BodyCoding::Deflate) {
            while (headSize_ < sizeof head_ && inSize > 0) {
                head_[headSize_++] = *in++;
                --inSize;
            }
            // With only one byte so far the call succeeds without output, and head_ keeps that
            // byte for the next push.
            if (headSize_ < sizeof head_) {
                return true;
            }
        }
        if (!Start()) {
            damaged_ = true;
            return false;
        }
    }
    if (headUsed_ < headSize_) {
        // The two bytes held back to tell the form go first.
        const std::uint8_t* head = head_ + headUsed_;
        std::size_t headLeft = headSize_ - headUsed_;
        if (!Inflate(head, headLeft, out, outRoom)) {
            return false;
        }
        headUsed_ = headSize_ - headLeft;
        // The output filled before both bytes were taken; the caller's input must wait, or it
        // would reach zlib ahead of them.
        if (headUsed_ < headSize_) {
            outputPending_ = true;
            return true;
        }
    }
    return Inflate(in, inSize, out, outRoom);
}

} // namespace rq7

/*
 * Hands out a stream's lines as views over a fixed block, which Refill reloads once Next has used
 * it up. A line wholly inside the block is returned in place. One that crosses a block edge is
 * gathered in carry_ first, so either buffer may back the view and the next call overwrites both.
 */
#include "trace/line_reader.h"

#include <cstring>

namespace revoro::trace {

LineReader::LineReader(std::FILE* in, std::size_t blockSize) : in_(in), block_(blockSize) {}

bool LineReader::Refill() {
    if (eof_) return false;
    pos_ = 0;
    end_ = std::fread(block_.data(), 1, block_.size(), in_);
    bytes_ += end_;
    // A short read is still used; only an empty one ends the input, and eof_ then keeps later
    // calls from reading again.
    if (end_ == 0) {
        eof_ = true;
        failed_ = std::ferror(in_) != 0;
        return false;
    }
    return true;
}

bool LineReader::Next(std::string_view& line) {
    cut_ = tooLong_ = false;
    carry_.clear();
    bool carried = false;
    for (;;) {
        if (pos_ == end_ && !Refill()) {
            if (!carried) return false;
            cut_ = true;  // the input ends inside this line
            break;
        }
        const char* start = block_.data() + pos_;
        const auto* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
        const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - start) : end_ - pos_;
        if (nl != nullptr && !carried) {
            // The common case: the whole line lies in the block.
            pos_ += n + 1;
            line = std::string_view(start, n > kMaxLine ? kMaxLine : n);
            tooLong_ = n > kMaxLine;
            ++lineNumber_;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            return true;
        }
        carried = true;
        // Bytes past kMaxLine are dropped but still consumed, so the next call starts at the
        // following line.
        const std::size_t room = carry_.size() < kMaxLine ? kMaxLine - carry_.size() : 0;
        if (n > room) tooLong_ = true;
        carry_.append(start, n < room ? n : room);
        pos_ += n;
        if (nl != nullptr) {
            ++pos_;
            break;
        }
    }
    ++lineNumber_;
    line = carry_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

}  // namespace revoro::trace

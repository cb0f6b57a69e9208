#include "web/http/reply_body.h"

#include <zlib.h>

#include <boost/system/error_code.hpp>

namespace tervano::files {

// One inflate pass over a stored gzip stream. Its output buffer is what bounds the memory of a reply
// to a client without gzip support.
class GunzipStream {
 public:
  explicit GunzipStream(std::string_view in) : in_(in) {}
  ~GunzipStream() {
    if (open_) inflateEnd(&zs_);
  }
  GunzipStream(const GunzipStream&) = delete;
  GunzipStream& operator=(const GunzipStream&) = delete;

  bool open() {
    zs_ = z_stream{};
    // 16 + 15: gzip wrapper only, largest window.
    open_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
    if (!open_) return false;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
    zs_.avail_in = static_cast<uInt>(in_.size());
    return true;
  }

  // The next piece of output; ended is set with the last piece. False on a broken stream.
  bool next(boost::asio::const_buffer& out, bool& ended) {
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.get());
    zs_.avail_out = kChunk;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return false;
    const std::size_t n = kChunk - zs_.avail_out;
    ended = rc == Z_STREAM_END;
    // Input all there and no progress: the stored stream is truncated.
    if (!ended && n == 0) return false;
    out = boost::asio::const_buffer(buf_.get(), n);
    return true;
  }

 private:
  static constexpr uInt kChunk = 32 * 1024;
  std::string_view in_;
  z_stream zs_{};
  bool open_ = false;
  std::unique_ptr<char[]> buf_{new char[kChunk]};
};

void GunzipStreamDelete::operator()(GunzipStream* p) const { delete p; }

void ReplyBody::value_type::assign(std::string bytes) {
  kind_ = Kind::Bytes;
  owned_ = std::move(bytes);
  view_ = owned_;
}

void ReplyBody::value_type::borrow(std::string_view bytes) {
  kind_ = Kind::Bytes;
  owned_.clear();
  view_ = bytes;
}

void ReplyBody::value_type::gunzip(std::string_view stream, std::uint64_t size) {
  kind_ = Kind::Gunzip;
  owned_.clear();
  view_ = stream;
  gunzipSize_ = size;
}

void ReplyBody::value_type::clear() { assign({}); }

std::uint64_t ReplyBody::value_type::size() const {
  return kind_ == Kind::Gunzip ? gunzipSize_ : view_.size();
}

std::string_view ReplyBody::value_type::bytes() const {
  return kind_ == Kind::Gunzip ? std::string_view() : view_;
}

ReplyBody::writer::~writer() = default;

void ReplyBody::writer::init(boost::beast::error_code& ec) {
  ec = {};
  if (body_.kind_ != value_type::Kind::Gunzip) return;
  gunzip_.reset(new GunzipStream(body_.view_));
  if (!gunzip_->open()) ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

boost::optional<std::pair<ReplyBody::writer::const_buffers_type, bool>> ReplyBody::writer::get(
    boost::beast::error_code& ec) {
  ec = {};
  if (!gunzip_) {
    if (body_.view_.empty()) return boost::none;
    return {{const_buffers_type(body_.view_.data(), body_.view_.size()), false}};
  }
  const_buffers_type out;
  bool ended = false;
  if (!gunzip_->next(out, ended)) {
    ec = boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence);
    return boost::none;
  }
  // The stream stays open after its last piece: `out` points into its buffer until written.
  return {{out, !ended}};
}

}  // namespace tervano::files

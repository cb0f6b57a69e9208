// The body of every reply the web server writes: bytes the reply owns, bytes that outlive every reply
// (the embedded files, sent without a copy), or a stored gzip stream sent decompressed piece by
// piece, so that a client without gzip support costs a bounded buffer and not the whole file.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tervano::files {

class GunzipStream;
// Out of line, so that the inline writer constructor does not need GunzipStream's definition.
struct GunzipStreamDelete {
  void operator()(GunzipStream* p) const;
};

// A Beast body type (serialisation only: requests never carry it).
struct ReplyBody {
  class value_type {
   public:
    // The reply owns the bytes; the usual choice for a handler that builds its answer.
    void assign(std::string bytes);
    // Bytes that must stay valid until the reply is written (static data).
    void borrow(std::string_view bytes);
    // A complete gzip stream that must stay valid until the reply is written; the client receives
    // its decompressed content, `size` bytes. A stream that fails to decompress cuts the reply short.
    void gunzip(std::string_view stream, std::uint64_t size);
    // Nothing goes out (HEAD, 304); headers already set stay as they are.
    void clear();

    // The number of bytes that go out.
    std::uint64_t size() const;
    // The bytes of an owned or borrowed body; empty for a gunzip body.
    std::string_view bytes() const;

   private:
    friend struct ReplyBody;
    enum class Kind { Bytes, Gunzip };
    Kind kind_ = Kind::Bytes;
    std::string owned_;
    std::string_view view_;  // into owned_ or static data
    std::uint64_t gunzipSize_ = 0;
  };

  static std::uint64_t size(const value_type& v) { return v.size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    ~writer();

    void init(boost::beast::error_code& ec);
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

   private:
    const value_type& body_;
    std::unique_ptr<GunzipStream, GunzipStreamDelete> gunzip_;
  };
};

}  // namespace tervano::files

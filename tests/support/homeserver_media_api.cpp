// Media repository endpoints of the test homeserver: upload, the legacy unauthenticated
// download and the authenticated client v1 download.
#include <fmt/format.h>

#include "tests/support/homeserver_impl.h"

namespace testsupport {

using nlohmann::json;

namespace {

// Quotes a file name for Content-Disposition; characters that could break the header go.
std::string dispositionName(const std::string& name) {
  // Drops the four characters and keeps all other bytes as they are: say "hi".txt goes out as say
  // hi.txt. A quote left in would end the quoted name early.
  std::string out;
  for (char c : name) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

void RegisterMediaRoutes(Homeserver::Impl& impl) {
  HomeserverState& st = impl.state;
  // Copied out of the options, so the upload check and both config replies work with the same
  // number.
  const size_t max_upload = impl.options.max_upload_bytes;

  impl.AddRoute("POST", "/_matrix/media/v3/upload", Auth::User, [&st, max_upload](Call& c) {
    // The limit itself is still accepted: with a limit of 1000 bytes, 1000 pass and 1001 get the
    // 413.
    if (c.req.body.size() > max_upload) {
      return Reply::Error(413, "M_TOO_LARGE",
                          fmt::format("Upload is larger than the limit of {} bytes", max_upload));
    }
    std::string type = c.req.get_header_value("Content-Type");
    if (type.empty()) type = "application/octet-stream";
    std::string uri = st.StoreMedia(c.session.user_id, type, c.Query("filename"), c.req.body);
    return Reply::Json({{"content_uri", uri}});
  });

  // One handler serves both download routes below, which differ in path and in whether a token is
  // asked for.
  auto download = [&st](Call& c) {
    auto m = st.GetMedia(c.Param("serverName"), c.Param("mediaId"));
    if (!m) return Reply::Error(404, "M_NOT_FOUND", "Media not found");
    Reply r;
    r.body = m->data;
    r.content_type = m->content_type;
    // A name in the path wins over the one stored at upload. The {fileName*} segment may match
    // nothing, in which case the stored name is used, and with neither the header is a plain
    // inline.
    std::string name = c.Param("fileName").empty() ? m->filename : c.Param("fileName");
    r.headers.emplace_back("Content-Disposition",
                           name.empty() ? std::string("inline")
                                        : fmt::format("inline; filename=\"{}\"",
                                                      dispositionName(name)));
    return r;
  };
  impl.AddRoute("GET", "/_matrix/media/v3/download/{serverName}/{mediaId}/{fileName*}",
                Auth::None, download);
  impl.AddRoute("GET", "/_matrix/client/v1/media/download/{serverName}/{mediaId}/{fileName*}",
                Auth::User, download);

  // Tells clients the limit that upload enforces, so they can refuse a large file before sending
  // it.
  auto config = [max_upload](Call&) {
    return Reply::Json({{"m.upload.size", max_upload}});
  };
  impl.AddRoute("GET", "/_matrix/media/v3/config", Auth::User, config);
  impl.AddRoute("GET", "/_matrix/client/v1/media/config", Auth::User, config);
}

}  // namespace testsupport

#include "Platform/HttpGet.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>
#include <utility>

#include "Platform/Exceptions.h"
#include "Platform/StrUtils.h"

static_assert(CURL_ERROR_SIZE <= 256, "the error buffer must hold curl's longest text");

namespace {

CURLM* Multi(void* aHandle) { return static_cast<CURLM*>(aHandle); }
CURL* Easy(void* aHandle) { return static_cast<CURL*>(aHandle); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replies that end a request without any event: the server closed the connection before the
// reply was complete, sent nothing, sent something that is not an HTTP/1.x reply, or a body
// that cannot be decoded: a transfer coding curl does not know or cannot undo, or a broken
// chunked coding. A broken chunk and a connection reset are both receive errors; only the
// reset leaves a system error number.
bool EndsSilently(CURLcode aResult, long aOsErrno) {
  switch (aResult) {
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    case CURLE_RECV_ERROR:
      return aOsErrno == 0;
    default:
      return false;
  }
}

// Whether a header line is a Transfer-Encoding that names any coding but chunked, the only
// one this component undoes (curl would undo gzip and deflate as well). "identity" is no
// coding: there is nothing to undo, and the body is delivered as it came. Such a body runs to
// the close of the connection, as HTTP/1.1 says, so a server that keeps the connection open
// completes its reply only when it closes it.
bool NamesAnotherTransferCoding(std::string_view aLine) {
  constexpr std::string_view NAME = "transfer-encoding:";
  if (!SameTextAscii(aLine.substr(0, NAME.size()), NAME)) return false;
  std::string_view rest = aLine.substr(NAME.size());
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string coding = Trim(std::string(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // An empty element of the list names nothing.
    if (!coding.empty() && !SameTextAscii(coding, "chunked") && !SameTextAscii(coding, "identity")) return true;
  }
  return false;
}

const std::string BODY_TOO_LONG_TEXT =
    "Reply body longer than " + std::to_string(HTTP_MAX_BODY_SIZE) + " bytes";

// The address curl connects to. Setting the host through curl's URL parser rejects names
// that would read as something else inside a URL ("#", "@", blanks, control characters).
CURLUcode BuildURL(const std::string& aHost, uint16_t aPort, std::string& aURL) {
  if (aHost.find('\0') != std::string::npos) return CURLUE_BAD_HOSTNAME;
  CURLU* url = curl_url();
  if (!url) return CURLUE_OUT_OF_MEMORY;
  CURLUcode rc = curl_url_set(url, CURLUPART_SCHEME, "http", 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url, CURLUPART_HOST, aHost.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url, CURLUPART_PORT, std::to_string(aPort).c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(url, CURLUPART_PATH, "/", 0);
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_URL, &text, 0);
  if (rc == CURLUE_OK) aURL = text;
  curl_free(text);
  curl_url_cleanup(url);
  return rc;
}

}  // namespace

THttpGet::THttpGet() {
  GlobalInit();
  FMulti = curl_multi_init();
  if (!FMulti) throw Exception("Cannot create the HTTP client");
}

THttpGet::~THttpGet() {
  Disconnect();
  curl_multi_cleanup(Multi(FMulti));
}

void THttpGet::SendRequest() {
  Disconnect();

  std::string url;
  const CURLUcode urlResult = BuildURL(Host, Port, url);
  if (urlResult != CURLUE_OK) {
    if (OnError) OnError(std::string("Invalid address: ") + curl_url_strerror(urlResult), *this);
    return;
  }
  CURL* easy = curl_easy_init();
  if (!easy) {
    if (OnError) OnError("Cannot create the HTTP request", *this);
    return;
  }

  // The request is exactly the request line and the Host header: an empty entry removes a
  // header curl would add, and the explicit Host keeps the host's text as given.
  std::string host = "Host: " + Host;
  if (Port != 80) host.append(":").append(std::to_string(Port));
  FHeaders = curl_slist_append(nullptr, "Accept:");
  FHeaders = curl_slist_append(FHeaders, "User-Agent:");
  FHeaders = curl_slist_append(FHeaders, host.c_str());

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // With no target at all curl asks for the root of the address above, "/".
  FTarget = URI;
  if (!FTarget.empty()) curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, FTarget.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, FHeaders);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  // Never through a proxy taken from the environment: the request goes where it says.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // The room server listens on IPv4 only, and a master server that records the announcing
  // address must see one that clients can reach: names resolve and connect over IPv4 alone.
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Dropping a request while its name is still being resolved must not wait for the
  // resolver: the main loop carries every game on the server.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(HTTP_MAX_BODY_SIZE));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &THttpGet::WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &THttpGet::ReadHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  FErrorBuffer[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, FErrorBuffer);

  const CURLMcode added = curl_multi_add_handle(Multi(FMulti), easy);
  if (added != CURLM_OK) {
    curl_easy_cleanup(easy);
    curl_slist_free_all(FHeaders);
    FHeaders = nullptr;
    if (OnError) OnError(curl_multi_strerror(added), *this);
    return;
  }
  FEasy = easy;
}

void THttpGet::Disconnect() {
  ++FGeneration;
  FPending.clear();
  FBodySize = 0;
  FBodyTooLong = false;
  FRejected = false;
  if (FEasy) {
    curl_multi_remove_handle(Multi(FMulti), Easy(FEasy));
    curl_easy_cleanup(Easy(FEasy));
    FEasy = nullptr;
  }
  if (FHeaders) {
    curl_slist_free_all(FHeaders);
    FHeaders = nullptr;
  }
}

void THttpGet::CallAction() {
  if (!FEasy) return;  // idle: nothing to ask libcurl
  const uint64_t generation = FGeneration;
  int running = 0;
  curl_multi_perform(Multi(FMulti), &running);
  if (FFailure) {
    // A failure met inside a callback of libcurl, raised here where nothing of libcurl is
    // left to unwind; the request cannot go on.
    const std::exception_ptr failure = std::exchange(FFailure, nullptr);
    Disconnect();
    std::rethrow_exception(failure);
  }

  if (!FPending.empty()) {
    FDelivering.swap(FPending);
    if (OnInput) OnInput(*this, FDelivering.data(), static_cast<int32_t>(FDelivering.size()));
    FDelivering.clear();
    if (generation != FGeneration) return;  // the handler dropped or replaced the request
  }

  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(Multi(FMulti), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == FEasy) {
      Finish(message->data.result);
      return;
    }
  }
}

void THttpGet::Finish(int aResult) {
  const CURLcode result = static_cast<CURLcode>(aResult);
  const bool tooLong = FBodyTooLong || result == CURLE_FILESIZE_EXCEEDED;
  const bool rejected = FRejected;
  long osErrno = 0;
  curl_easy_getinfo(Easy(FEasy), CURLINFO_OS_ERRNO, &osErrno);
  const std::string text = tooLong                    ? BODY_TOO_LONG_TEXT
                           : FErrorBuffer[0] != '\0' ? std::string(FErrorBuffer)
                                                      : std::string(curl_easy_strerror(result));
  // The request is over before its event runs, so the handler finds the component idle.
  Disconnect();
  if (result == CURLE_OK) {
    if (OnDoneInput) OnDoneInput(*this);
  } else if (tooLong || (!rejected && !EndsSilently(result, osErrno))) {
    if (OnError) OnError(text, *this);
  }
}

size_t THttpGet::WriteBody(char* aData, size_t aSize, size_t aCount, void* aSelf) {
  THttpGet* self = static_cast<THttpGet*>(aSelf);
  const size_t bytes = aSize * aCount;
  if (self->FBodySize + static_cast<int64_t>(bytes) > HTTP_MAX_BODY_SIZE) {
    self->FBodyTooLong = true;
    return 0;  // any count but the one offered aborts the transfer
  }
  // A C++ failure must not unwind through libcurl's own frames (an allocation that fails):
  // it is kept, the transfer aborted, and CallAction raises it.
  try {
    self->FPending.append(aData, bytes);
  } catch (...) {
    self->FFailure = std::current_exception();
    return 0;
  }
  self->FBodySize += static_cast<int64_t>(bytes);
  return bytes;
}

size_t THttpGet::ReadHeader(char* aData, size_t aSize, size_t aCount, void* aSelf) {
  THttpGet* self = static_cast<THttpGet*>(aSelf);
  const size_t bytes = aSize * aCount;
  if (NamesAnotherTransferCoding(std::string_view(aData, bytes))) {
    self->FRejected = true;
    return 0;  // as for the body: any count but the one offered aborts the transfer
  }
  return bytes;
}

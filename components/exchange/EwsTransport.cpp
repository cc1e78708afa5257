#include "components/exchange/EwsTransport.h"

#include <curl/curl.h>

#include <mutex>

#include "abi/IExchangeAccess.h"

namespace quodeck::ews {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Receiver {
  Reply* reply;
  std::size_t limit;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  Receiver* r = static_cast<Receiver*>(user);
  const std::size_t n = size * count;
  if (n > r->limit - r->reply->body.size()) {
    r->reply->cut = true;
    return 0;  // stops the transfer
  }
  r->reply->body.append(data, n);
  return n;
}

}  // namespace

LONG PostSoap(const Endpoint& endpoint, const char* operation, const std::string& payload, std::size_t limit,
              Reply& reply, std::string& error) {
  reply = Reply();
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    error = std::string(operation) + ": no transfer handle";
    return EWSACCESS_TRANSPORT;
  }
  Receiver receiver{&reply, limit};
  char curlError[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(curl, CURLOPT_USERNAME, endpoint.account.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, endpoint.password.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (reply.cut) {
    error = std::string(operation) + ": the answer exceeds the size limit of " + std::to_string(limit) + " bytes";
    return EWSACCESS_TOO_LARGE;
  }
  if (code != CURLE_OK) {
    error = std::string(operation) + " to " + endpoint.url + " failed: " +
            (curlError[0] ? curlError : curl_easy_strerror(code));
    return EWSACCESS_TRANSPORT;
  }
  return EWSACCESS_OK;
}

}  // namespace quodeck::ews

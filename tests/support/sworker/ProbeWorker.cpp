// A service worker for the end-to-end tests of the filter over isapi-host, built only from the
// public worker header. One library, copied under several worker IDs: each copy has its own
// globals, and tells itself apart by the worker ID the filter writes into its record.
//
// At every call it appends one line to the file the environment variable QD_PROBE_WORKER_LOG
// names (nothing when unset), so a test sees which workers ran, in what order, and what they
// were given:
//   "<worker ID> <pre|auth|resp|<notification type in decimal>> criterion=<n>
//    usersid=<ZB_USERSID> user=<ZB_USERNAME>"
// It asks for pre-processing, authentication complete, send response, send raw data ("raw")
// and SF_NOTIFY_AUTHENTICATION (which the filter must never pass on to the web server), not for
// end of request or end of net session.
//
// The request's query drives it (parameters read from the filter's query-parameter map; <id>
// is its worker ID in decimal):
//   pre<id>=<n>    the status it sets at pre-processing (decimal; CONTROL_NONE when absent)
//   auth<id>=<n>   the same at authentication complete
//   throw<id>=pre|auth   it throws a std::runtime_error at that notification instead
//   raw<id>=<n>    the same at send raw data
//   add<id>=<where>_<text>   at send raw data, submits one ADD of <text> (the rest of the value)
//   del<id>=<where>_<count>  at send raw data, submits one DELETE of <count> bytes
//                  with <where> one of: "s1" (the script insertion point 1), "hb" (the headers'
//                  beginning), "he" (the headers' end), "bb" (the body's beginning), "end" (the
//                  buffer's end), "out" (16 bytes past the buffer's end), or "b<n>" (byte n of
//                  the buffer); an ADD and a DELETE of one worker go in one list
// With status REPLACE_BUFFER it hands the filter a whole answer of its own, whose body is
// "probe <id> <pre|auth|raw>\n". Before send raw data it is kept until the worker's next call on
// the thread (the filter writes it at once); at send raw data it is a new[] block the filter
// takes over and frees.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "abi/ServiceWorker.h"

namespace {

constexpr DWORD kNotifications = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_SEND_RESPONSE |
                                 SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_AUTHENTICATION;

std::string PhaseName(DWORD type) {
  if (type == SF_NOTIFY_PREPROC_HEADERS) return "pre";
  if (type == SF_NOTIFY_AUTH_COMPLETE) return "auth";
  if (type == SF_NOTIFY_SEND_RESPONSE) return "resp";
  if (type == SF_NOTIFY_SEND_RAW_DATA) return "raw";
  return std::to_string(type);
}

std::string VariableText(const CHeadersAndIISVariables* variables, const char* name) {
  if (variables == nullptr) return {};
  const SwText* value = variables->FindVariable(name);
  return value != nullptr ? std::string(value->View()) : std::string();
}

std::string QueryText(const CHeadersAndIISVariables* variables, const std::string& name, bool& present) {
  present = false;
  if (variables == nullptr) return {};
  const SwText* value = variables->FindQueryParameter(name);
  if (value == nullptr) return {};
  present = true;
  return std::string(value->View());
}

void AppendLine(const std::string& line) {
  const char* path = std::getenv("QD_PROBE_WORKER_LOG");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* file = std::fopen(path, "a")) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}

thread_local std::string t_answer;

// The position <where> names in the buffered response (see the file's head), or null.
char* Position(const CDLLContext* context, const std::string& where) {
  const COutboundContext* outbound = context->m_OutboundContext.Get();
  if (outbound == nullptr || outbound->m_pszBigBuffer == nullptr) return nullptr;
  char* buffer = outbound->m_pszBigBuffer;
  const CCommonPointers* pointers = outbound->m_CommonPointers.Get();
  if (where == "s1") return pointers != nullptr ? pointers->m_pszScriptInsertionPoint1 : nullptr;
  if (where == "hb") return pointers != nullptr ? pointers->m_pszHeadersBegin : nullptr;
  if (where == "he") return pointers != nullptr ? pointers->m_pszHeadersEnd : nullptr;
  if (where == "bb") return buffer + outbound->m_dwHeaderSize;
  if (where == "end") return buffer + outbound->m_dwBigBufferLength;
  if (where == "out") return buffer + outbound->m_dwBigBufferLength + 16;
  if (where.size() > 1 && where[0] == 'b') return buffer + std::strtoul(where.c_str() + 1, nullptr, 10);
  return nullptr;
}

// Submits the ADD and DELETE the query asks of worker `id` at send raw data; "" when there are
// none, else " submit=<result>".
std::string SubmitInstructions(CDLLContext* context, const CHeadersAndIISVariables* variables, const std::string& id) {
  CBufferInstructionList list;
  for (const char* kind : {"add", "del"}) {
    bool present = false;
    const std::string value = QueryText(variables, kind + id, present);
    const std::size_t split = value.find('_');
    if (!present || split == std::string::npos) continue;
    auto* instruction = new CBufferInstruction();
    instruction->m_pPosition = Position(context, value.substr(0, split));
    if (std::string(kind) == "add") {
      instruction->m_dwKind = CBufferInstruction::INSTRUCTION_ADD;
      instruction->SetText(value.substr(split + 1).c_str());
    } else {
      instruction->m_dwKind = CBufferInstruction::INSTRUCTION_DELETE;
      instruction->m_dwCount = static_cast<DWORD>(std::strtoul(value.c_str() + split + 1, nullptr, 10));
    }
    list.Add(instruction);
  }
  if (list.Size() == 0) return {};
  const CFilterCallbackPrototypes* callbacks = context->m_Callbacks.Get();
  if (callbacks == nullptr || callbacks->WorkerSubmitBufferCommands == nullptr) return " submit=none";
  return " submit=" + std::to_string(callbacks->WorkerSubmitBufferCommands(context, &list));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFlags = kNotifications;
  version->dwFilterVersion = 1;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "%s", "Probe worker");
  return TRUE;
}

__attribute__((visibility("default"))) DWORD HttpFilterProc(CDLLContext* context) {
  if (context == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const CHeadersAndIISVariables* variables = context->m_HeadersAndVariables.Get();
  const std::string id = std::to_string(context->m_dwServiceWorkerID);
  const std::string phase = PhaseName(context->m_dwNotificationType);
  AppendLine(id + " " + phase + " criterion=" + std::to_string(context->m_nCriteriaID) +
             " usersid=" + VariableText(variables, "ZB_USERSID") + " user=" + VariableText(variables, "ZB_USERNAME"));
  bool present = false;
  if (QueryText(variables, "throw" + id, present) == phase && present) {
    throw std::runtime_error("probe worker " + id + " throws at " + phase);
  }
  if (context->m_dwNotificationType == SF_NOTIFY_SEND_RAW_DATA) {
    const std::string submitted = SubmitInstructions(context, variables, id);
    if (!submitted.empty()) AppendLine(id + " submitted" + submitted);
  }
  const std::string status = QueryText(variables, phase + id, present);
  char* end = nullptr;
  const unsigned long value = std::strtoul(status.c_str(), &end, 10);
  context->m_dwStatus = present && !status.empty() && *end == '\0' ? static_cast<DWORD>(value) : CONTROL_NONE;
  if (context->m_dwStatus == REPLACE_BUFFER) {
    const std::string body = "probe " + id + " " + phase + "\n";
    t_answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    BYTE* bytes = reinterpret_cast<BYTE*>(t_answer.data());
    if (context->m_dwNotificationType == SF_NOTIFY_SEND_RAW_DATA) {
      bytes = new BYTE[t_answer.size() + 1]();
      std::memcpy(bytes, t_answer.data(), t_answer.size());
    }
    context->m_pReplacement = bytes;
    context->m_cbReplacement = static_cast<DWORD>(t_answer.size());
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

__attribute__((visibility("default"))) BOOL TerminateFilter(DWORD) { return TRUE; }

}  // extern "C"

// The test filter (TestFilter.cpp): a filter library as isapi-host loads it, built three times
// (QdTestFilterA.so, B, C: one name each, each with its own state). What it does for a request
// is steered by the request header "X-Test-Filter:", read at PREPROC_HEADERS and kept for the
// request's later notifications: commands separated by ";", each "<filter>.<verb>[=<arg>]",
// <filter> being the filter's name or "*" for every one:
//   url=<target>            PREPROC_HEADERS: SetHeader("url", target)
//   remove=<Name>           PREPROC_HEADERS: SetHeader("<Name>:", null)
//   empty=<Name>            PREPROC_HEADERS: SetHeader("<Name>:", "")
//   add=<Name>:<value>      PREPROC_HEADERS: AddHeader("<Name>:", value)
//   respheader=<Name>:<v>   PREPROC_HEADERS: AddResponseHeaders("<Name>: <v>\r\n")
//   setresp=<Name>:<value>  SEND_RESPONSE: SetHeader("<Name>:", value) on the response
//   addresp=<Name>:<value>  SEND_RESPONSE: AddHeader("<Name>:", value) on the response
//   dropresp=<Name>         SEND_RESPONSE: SetHeader("<Name>:", null) (removes it)
//   copyresp=<Name>><To>    SEND_RESPONSE: SetHeader("<To>:", GetHeader("<Name>:")), "(none)"
//                           when absent; the name "status" reads the status line
//   status=<n>              SEND_RESPONSE: HttpStatus = n
//   statusline=<text>       SEND_RESPONSE: SetHeader("status", text) ("404 Not Found")
//   rawreplace=<from>><to>  SEND_RAW_DATA: a block holding <from> is replaced by a copy in
//                           AllocMem memory with every <from> turned into <to>
//   rawwithhold=<text>      SEND_RAW_DATA: a block holding <text> is withheld
//   rawgrow=<n>             SEND_RAW_DATA: the block's count raised by n in place (a faulty
//                           filter: the bytes past the block are not its own)
//   rawhold=<text>          SEND_RAW_DATA: blocks are withheld and kept until one holds <text>,
//                           which goes out as every kept block followed by itself
//   rebuild=<from>><to>     SEND_RAW_DATA: every block is withheld and kept until the answer is
//                           whole (its Content-Length of body bytes, or a chunked body's last
//                           chunk); in place of that last block goes the whole answer rebuilt:
//                           the body un-chunked with every <from> turned into <to>, the head
//                           without Transfer-Encoding and with the new body's Content-Length (in
//                           place of the old one, else last), in a block from AllocMem
//   rebuildown=<from>><to>  the same, handed back in the filter's own buffer
//   endwrite=<text>         END_OF_REQUEST: WriteClient(text)
//   trace                   SEND_RESPONSE: appends "<filter>:<notifications of the request so
//                           far>" to the response header "X-Filter-Trace:"
//   count                   SEND_RESPONSE: response header "X-Filter-<filter>-Requests:" = the
//                           requests seen on this connection (kept in pFilterContext)
//   impersonate             AUTH_COMPLETE: the thread takes the user's token and keeps it
//   authurl=<target>        AUTH_COMPLETE: SetHeader("url", target)
//   closetoken              AUTH_COMPLETE: CloseHandle on the token GetUserToken gave (which a
//                           filter must never do: the host must stand it)
//   redirect=<location>     PREPROC_HEADERS: answers "302 Object Moved" with "Location:
//                           <location>" and no body through SF_REQ_SEND_RESPONSE_HEADER, then
//                           SF_STATUS_REQ_FINISHED_KEEP_CONN
//   rawanswer=<text>        PREPROC_HEADERS: writes a whole answer through WriteClient alone
//                           ("HTTP/1.1 200 OK", Content-Type text/plain, Content-Length, <text>),
//                           then SF_STATUS_REQ_FINISHED_KEEP_CONN
//   handled|finished|finishedkeep|error|throw=<NOTIFICATION>
//                           answers that status at that notification (throw: throws); finished
//                           and finishedkeep first answer the request themselves: "403
//                           Forbidden" through SF_REQ_SEND_RESPONSE_HEADER, then "forbidden"
//                           through WriteClient
// NOTIFICATION is PREPROC_HEADERS, AUTH_COMPLETE, SEND_RESPONSE or SEND_RAW_DATA.
//
// Without hooks the filter asks for all six notifications on both kinds of port, or for the
// dwFlags in the environment variable QD_TEST_FILTER_<filter>_FLAGS (a number, 0x for hex).
#pragma once

#include "abi/HttpFilter.h"

namespace quodeck::test {

struct TestFilterHooks {
  DWORD flags = 0;            // dwFlags to answer; 0: as without hooks
  BOOL versionResult = TRUE;  // what GetFilterVersion answers
  bool throwInVersion = false;
  // Receives one line per notification, in the order the filter sees them:
  //   "<filter> <NOTIFICATION> <details>", details per notification:
  //   PREPROC_HEADERS "url=<url> secure=<0|1> status=<HttpStatus> size=<cbSize>"
  //   AUTH_COMPLETE "token=<yes|no>"; SEND_RESPONSE "status=<HttpStatus>"; SEND_RAW_DATA
  //   "bytes=<cbInData>"; END_OF_REQUEST and END_OF_NET_SESSION "requests=<n>" (the requests
  //   of the connection so far); "<filter> VERSION server=<dwServerFilterVersion, hex>
  //   zeroed=<yes|no: the rest of the record was zero>" at GetFilterVersion and
  //   "<filter> TERMINATE" at TerminateFilter.
  void (*record)(const char* line) = nullptr;
  // Called first at every notification: a non-zero answer is returned as the status at once,
  // 0 goes on with the steered behaviour.
  DWORD (*inspect)(const char* filter, HTTP_FILTER_CONTEXT* pfc, DWORD type, void* notification) = nullptr;
};

// The symbol each test filter exports besides its three entry points: installs hooks (copied;
// null: none) that hold until the next call.
using SetTestFilterHooksFunction = void (*)(const TestFilterHooks* hooks);
inline constexpr char kSetTestFilterHooksSymbol[] = "QdSetTestFilterHooks";

}  // namespace quodeck::test

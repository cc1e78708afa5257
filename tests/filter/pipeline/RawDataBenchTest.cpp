// The raw-data step's own cost, for scripts/bench-filter.sh (disabled in the test run; no timed
// assertion): buffering a page in 8 KiB blocks, parsing it, and rebuilding it with 1 and 100
// instructions, beside a plain memcpy of the same bytes. Prints one line per page size and
// instruction count; each figure is the best of several runs, in microseconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/PageParsing.h"
#include "filter/pipeline/ResponseRebuild.h"

namespace {

double BenchMicros(std::chrono::steady_clock::duration d) {
  // Converting to a floating-point duration keeps the fraction: 1500 nanoseconds give 1.5.
  return std::chrono::duration<double, std::micro>(d).count();
}

// `size` counts the HTML only; the headers come on top. It must be at least 76, the 62 bytes of
// opening tags and 14 of closing ones, or the subtraction below wraps round and the filler is not
// cut to length.
std::string BenchPage(std::size_t size) {
  const std::string body = "<html><head><title>Inbox</title></head><body onload=\"start()\">";
  const std::string end = "</body></html>";
  std::string filler;
  while (filler.size() < size) filler += "<div class=\"row\"><a href=\"/owa/attachment.ashx?id=1\">letter.doc</a></div>\r\n";
  // For 30720 bytes the filler is cut to 30644, which may end in the middle of a row.
  std::string page = body + filler.substr(0, size - body.size() - end.size()) + end;
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\n\r\n" + page;
}

TEST(RawDataBench, DISABLED_BufferParseAndRebuildBesideMemcpy) {
  std::printf("%-8s %-6s %12s %12s %12s %12s %12s %8s\n", "page", "instr", "memcpy_us", "buffer_us", "parse_us",
              "rebuild_us", "total_us", "xmemcpy");
  for (const std::size_t size : {std::size_t{30 * 1024}, std::size_t{1024 * 1024}}) {
    const std::string response = BenchPage(size);
    // The large page gets fewer runs to keep the total time down, at the price of a less settled
    // minimum.
    const int runs = size > 100000 ? 40 : 1000;
    for (const int instructions : {1, 100}) {
      // Start values above any real timing, so the first run replaces them. Each step keeps its
      // own minimum, and the four may come from different runs.
      double copy = 1e18, buffer = 1e18, parse = 1e18, rebuild = 1e18;
      for (int run = 0; run < runs; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        // The allocation is timed with the copy, as the buffering figure likewise includes what
        // the big buffer allocates.
        std::unique_ptr<char[]> plain(new char[response.size()]);
        std::memcpy(plain.get(), response.data(), response.size());
        auto t1 = std::chrono::steady_clock::now();
        copy = std::min(copy, BenchMicros(t1 - t0));
        // Reading a copied byte back gives the copy a visible use, so the compiler has less
        // freedom to drop it.
        ASSERT_EQ(plain[response.size() / 2], response[response.size() / 2]);

        CFilterContext context;
        // A new context for each run makes the big buffer start empty, so its growth is measured
        // every time. Setting it up stays outside the timed span.
        context.m_OutboundContext = tervalis::NewOutboundContext();
        COutboundContext& outbound = *context.m_OutboundContext.Get();
        t0 = std::chrono::steady_clock::now();
        // The last block is short: the 30 KB response is 30802 bytes with its headers, so three
        // full blocks are followed by one of 6226.
        for (std::size_t at = 0; at < response.size(); at += 8192) {
          const std::size_t n = std::min<std::size_t>(8192, response.size() - at);
          ASSERT_EQ(tervalis::AppendToBigBuffer(outbound, response.data() + at, n), tervalis::AppendResult::Appended);
          // As the raw-data step does once the headers (and so the length) are in.
          if (at == 0) {
            ASSERT_TRUE(tervalis::ReserveBigBuffer(outbound, response.size()));
          }
        }
        t1 = std::chrono::steady_clock::now();
        buffer = std::min(buffer, BenchMicros(t1 - t0));
        outbound.m_dwHeaderSize = static_cast<DWORD>(response.find("\r\n\r\n") + 4);

        context.m_CommonPointers = SwHandle<CCommonPointers>(new CCommonPointers());
        t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(tervalis::GetCommonPointers(*context.m_CommonPointers.Get(), outbound.m_pszBigBuffer,
                                                outbound.m_dwBigBufferLength));
        t1 = std::chrono::steady_clock::now();
        parse = std::min(parse, BenchMicros(t1 - t0));

        context.m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(new CBufferInstructionList());
        // These pointers lie in the big buffer, so they can be taken only after buffering and
        // parsing are done.
        char* const body = context.m_CommonPointers->m_pszBodyBegin;
        const std::size_t span = static_cast<std::size_t>(context.m_CommonPointers->m_pszBodyEnd - body);
        for (int i = 0; i < instructions; ++i) {
          auto* instruction = new CBufferInstruction();
          instruction->m_dwKind = CBufferInstruction::INSTRUCTION_ADD;
          // Dividing first keeps each position inside the body and in rising order. On the 30 KB
          // page the span is 30667 bytes: 100 instructions stand 306 apart, the last at 99 * 306 =
          // 30294. A position may fall inside a tag, which does not matter for timing.
          instruction->m_pPosition = body + span / instructions * i;
          instruction->SetText("<script src=\"/owa/zbscripts/viewer-links.js\"></script>");
          context.m_pcobBufferInstructionList->Add(instruction);
        }
        // The clock starts after the list is filled, so building the instructions is not counted.
        t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(tervalis::BuildBlock(context), 0u);
        t1 = std::chrono::steady_clock::now();
        rebuild = std::min(rebuild, BenchMicros(t1 - t0));
      }
      // A sum of the best step times, not the time of one whole run. The last column divides it by
      // the plain copy, so 30 against 10 microseconds prints 3.00.
      const double total = buffer + parse + rebuild;
      std::printf("%-8s %-6d %12.1f %12.1f %12.1f %12.1f %12.1f %8.2f\n", size > 100000 ? "1MB" : "30KB",
                  instructions, copy, buffer, parse, rebuild, total, total / copy);
    }
  }
}

}  // namespace

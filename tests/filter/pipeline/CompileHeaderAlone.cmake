# cmake -DCXX=<compiler> -DHEADER=<ServiceWorker.h> -DWORK=<scratch folder> -P CompileHeaderAlone.cmake
# Copies the header alone into an empty folder and builds a worker library from it there,
# warnings as errors; fails with the compiler's output when that does not build.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY "${HEADER}" DESTINATION "${WORK}")
get_filename_component(name "${HEADER}" NAME)
file(WRITE "${WORK}/Worker.cpp" "#include \"${name}\"
extern \"C\" __attribute__((visibility(\"default\"))) BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  version->dwFlags = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_END_OF_REQUEST;
  return TRUE;
}
extern \"C\" __attribute__((visibility(\"default\"))) DWORD HttpFilterProc(CDLLContext* context) {
  const SwText* url = context->m_HeadersAndVariables ? context->m_HeadersAndVariables->FindVariable(\"URL\") : nullptr;
  if (url != nullptr && url->View() == \"/answer\") {
    CBufferInstructionList list;
    auto* add = new CBufferInstruction();
    add->m_dwKind = CBufferInstruction::INSTRUCTION_ADD;
    add->SetText(\"x\");
    list.Add(add);
    context->m_strReserved.Assign(url->View());
  }
  context->m_dwStatus = CONTROL_NONE;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
extern \"C\" __attribute__((visibility(\"default\"))) BOOL TerminateFilter(DWORD) { return TRUE; }
")
execute_process(
  COMMAND "${CXX}" -std=c++20 -Wall -Wextra -Werror -fPIC -shared -o "${WORK}/Worker.so" "${WORK}/Worker.cpp"
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The header does not build a worker alone:\n${out}${err}")
endif()

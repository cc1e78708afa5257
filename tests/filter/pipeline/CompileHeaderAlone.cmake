# cmake -DCXX=<compiler> -DHEADER=<abi/ServiceWorker.h> -DWORK=<scratch folder> -P CompileHeaderAlone.cmake
# Copies the header and the headers of its serviceworker/ folder alone, in their layout, into
# an empty folder and builds a worker library from them there, warnings as errors, with that
# folder as the only include path; each header of the folder also compiles alone. Fails with
# the compiler's output when that does not build.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/abi")
get_filename_component(folder "${HEADER}" DIRECTORY)
get_filename_component(name "${HEADER}" NAME)
file(COPY "${HEADER}" DESTINATION "${WORK}/abi")
file(COPY "${folder}/serviceworker" DESTINATION "${WORK}/abi" FILES_MATCHING PATTERN "*.h")
set(name "abi/${name}")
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
  COMMAND "${CXX}" -std=c++20 -Wall -Wextra -Werror -fPIC -shared -I "${WORK}" -o "${WORK}/Worker.so" "${WORK}/Worker.cpp"
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The header does not build a worker alone:\n${out}${err}")
endif()
file(GLOB pieces RELATIVE "${WORK}" "${WORK}/abi/serviceworker/*.h")
foreach(piece IN LISTS pieces)
  file(WRITE "${WORK}/Piece.cpp" "#include \"${piece}\"\n")
  execute_process(
    COMMAND "${CXX}" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I "${WORK}" "${WORK}/Piece.cpp"
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${piece} does not compile alone:\n${out}${err}")
  endif()
endforeach()

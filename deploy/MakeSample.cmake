# Makes the sample share's office documents from their flat sources (deploy/samples) with one
# cold LibreOffice, at build time:
#   cmake -DSOFFICE=<soffice> -DPROFILE=<folder> -DWORK=<folder> -DOUTDIR=<folder>
#         -DSAMPLES=<source>=<output name>=<filter>|... -P MakeSample.cmake
# Each source is converted with "soffice --headless --convert-to" into WORK, then moved to
# OUTDIR under its output name, so a half-written file never lands in the tree. LibreOffice
# runs with its own user profile (PROFILE, in the build folder): it never touches the user's,
# and it never meets another LibreOffice on this machine (a second instance on one profile
# would hand its work to the first and exit). The first start of a fresh profile is slow, hence
# the generous time limit; a conversion that writes nothing fails the build with what
# LibreOffice said.
foreach(required SOFFICE PROFILE WORK OUTDIR SAMPLES)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "MakeSample.cmake: ${required} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${PROFILE}" "${WORK}" "${OUTDIR}")
string(REPLACE "|" ";" SAMPLES "${SAMPLES}")
foreach(sample ${SAMPLES})
  string(REPLACE "=" ";" parts "${sample}")
  list(GET parts 0 source)
  list(GET parts 1 output)
  list(GET parts 2 filter)
  get_filename_component(stem "${source}" NAME_WE)
  get_filename_component(extension "${output}" LAST_EXT)
  string(SUBSTRING "${extension}" 1 -1 extension)
  set(made "${WORK}/${stem}.${extension}")
  file(REMOVE "${made}")
  execute_process(
    COMMAND "${SOFFICE}" "-env:UserInstallation=file://${PROFILE}" --headless --invisible --norestore
            --nologo --nodefault --nolockcheck --convert-to "${extension}:${filter}" --outdir "${WORK}" "${source}"
    RESULT_VARIABLE result OUTPUT_VARIABLE said ERROR_VARIABLE said TIMEOUT 300)
  if(NOT result EQUAL 0 OR NOT EXISTS "${made}")
    message(FATAL_ERROR "The sample ${output} could not be made from ${source} by ${SOFFICE} (${result}): ${said}")
  endif()
  file(RENAME "${made}" "${OUTDIR}/${output}")
endforeach()

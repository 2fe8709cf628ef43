# Run by cpack after it has made the .deb (CPACK_POST_BUILD_SCRIPTS): takes
# the entry of the directory /opt itself out of the package's data, leaving
# /opt/skarvo-tessel and everything below it.
#
# cpack lists every parent directory of what it packages, /opt included.
# /opt is the base system's (base-files makes it; no package lists it), so a
# package that lists it is the only one dpkg holds it for: removing the
# package would make dpkg delete /opt when it is empty, and warn "directory
# '/opt' not empty so not removed" when anything else is there. Without the
# entry dpkg leaves /opt to the system; preinst makes it where it is missing,
# as dpkg does not create the parents of what it unpacks.
#
# The archive is rebuilt from its own members, the data's tar changed by
# GNU tar's --delete of that one entry (every other entry stays as cpack
# wrote it, which is checked); the members' order, which dpkg requires, is
# kept. The md5sums list files only, so they stand.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${deb}.members")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND ar t "${deb}" OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  if(NOT members MATCHES "^debian-binary;control\\.tar\\.[a-z]+;data\\.tar\\.gz$")
    message(FATAL_ERROR "${deb}: unexpected members ${members}")
  endif()
  execute_process(COMMAND ar x "${deb}" WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND gzip -d data.tar.gz WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND tar -tf data.tar WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE entries
    COMMAND_ERROR_IS_FATAL ANY)
  if(NOT "\n${entries}" MATCHES "\n\\./opt/\n" OR NOT entries MATCHES "\n\\./opt/skarvo-tessel/\n")
    message(FATAL_ERROR "${deb}: no ./opt/ and ./opt/skarvo-tessel/ entries to work on:\n${entries}")
  endif()
  # One 512-byte block per record: cpack's archive is no whole number of
  # GNU tar's default records, and --delete would leave a broken one.
  execute_process(COMMAND tar --blocking-factor=1 --delete --no-recursion -f data.tar ./opt/
    WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND tar -tf data.tar WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE left
    COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n./opt/\n" "\n" expected "\n${entries}")
  if(NOT "\n${left}" STREQUAL expected)
    message(FATAL_ERROR "${deb}: taking ./opt/ out changed more:\n${left}")
  endif()
  execute_process(COMMAND gzip -9n data.tar WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${deb}")
  execute_process(COMMAND ar rcD "${deb}" ${members} WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()

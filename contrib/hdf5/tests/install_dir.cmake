# Installs the build under two prefixes into scratch directories and checks
# where the HDF5 plugin lands: in HDF5's default plugin directory WANT for
# the prefix HDF5 lives under, in <prefix>/LIBDIR/hdf5/plugin elsewhere.
# cmake -DBUILD=... -DWANT=... -DLIBDIR=... -P install_dir.cmake
string(REGEX MATCH "^/[^/]+" hdf5_prefix "${WANT}")  # /usr for /usr/lib/...
set(scratch ${BUILD}/hdf5-install-test)
foreach(prefix ${hdf5_prefix} /opt/quazel)
  file(REMOVE_RECURSE ${scratch})
  set(ENV{DESTDIR} ${scratch})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install --prefix ${prefix} failed")
  endif()
  if(prefix STREQUAL hdf5_prefix)
    set(dir ${WANT})
  else()
    set(dir ${prefix}/${LIBDIR}/hdf5/plugin)
  endif()
  if(NOT EXISTS ${scratch}${dir}/libh5quazel.so)
    file(GLOB_RECURSE found ${scratch}/*libh5quazel.so)
    message(FATAL_ERROR "--prefix ${prefix}: the plugin is not in ${dir} (found: ${found})")
  endif()
  message(STATUS "--prefix ${prefix}: ${dir}/libh5quazel.so")
endforeach()
file(REMOVE_RECURSE ${scratch})

# The Debian package built by scripts/package.sh: the host, its dialog
# program and the installer for every user of the machine, and system-wide
# manifests for the browsers whose system folders are documented and
# verified (Firefox's among them). Brave's and Vivaldi's are not, so their
# users register the package's host for themselves (corvelle-install
# --extension-id ID: the installer in /usr/bin takes the host in
# /usr/lib/corvelle), which points their browsers at it without a copy.

set(CORVELLE_EXTENSION_IDS "" CACHE STRING
    "Extension IDs (a list) that the package's browser manifests allow to start the host")
set(CORVELLE_FIREFOX_EXTENSION_IDS "" CACHE STRING
    "Firefox add-on IDs (a list) that the package's Firefox manifest allows to start the host")

set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(corvelle_host_path ${CPACK_PACKAGING_INSTALL_PREFIX}/lib/corvelle/corvelle-host)
set(corvelle_manifest_folders
    /etc/opt/chrome/native-messaging-hosts   # Google Chrome
    /etc/chromium/native-messaging-hosts     # Chromium
    /etc/opt/edge/native-messaging-hosts)    # Microsoft Edge
set(corvelle_firefox_manifest_folders /usr/lib/mozilla/native-messaging-hosts)
set(packaging_dir ${PROJECT_BINARY_DIR}/packaging)

# Without an extension to allow, the manifests would let no page reach the
# host: refuse the package rather than ship it unusable. Either browser
# family alone is a package: the other's manifests are not written.
if(NOT CORVELLE_EXTENSION_IDS AND NOT CORVELLE_FIREFOX_EXTENSION_IDS)
  install(CODE [[message(FATAL_ERROR
    "the package needs at least one extension ID: scripts/package.sh [--firefox-extension-id ID]... EXTENSION_ID...")]])
endif()
foreach(id IN LISTS CORVELLE_EXTENSION_IDS)
  string(LENGTH "${id}" length)
  if(NOT id MATCHES "^[a-p]+$" OR NOT length EQUAL 32)
    message(FATAL_ERROR "CORVELLE_EXTENSION_IDS: \"${id}\" is not an extension ID (32 letters a to p)")
  endif()
endforeach()
# As Firefox reads the IDs of a manifest: one it cannot read makes it refuse
# the whole manifest. CMake's expressions have no counted repetition.
string(REPEAT "[0-9a-fA-F]" 4 hex4)
set(addon_uuid "{${hex4}${hex4}-${hex4}-${hex4}-${hex4}-${hex4}${hex4}${hex4}}")
foreach(id IN LISTS CORVELLE_FIREFOX_EXTENSION_IDS)
  if(NOT id MATCHES "^(${addon_uuid}|[a-zA-Z0-9._-]*@[a-zA-Z0-9._-]+)$")
    message(FATAL_ERROR "CORVELLE_FIREFOX_EXTENSION_IDS: \"${id}\" is not a Firefox add-on ID "
                        "(name@domain or {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx})")
  endif()
endforeach()

# The host runs the dialog program beside itself.
install(TARGETS corvelle-host corvelle-dialog DESTINATION lib/corvelle)
install(TARGETS corvelle-install DESTINATION bin)

# The manifests go into /usr/lib/corvelle, Firefox's into its firefox
# folder; postinst copies each into its browsers' system folders and postrm
# takes the copies away again (see there why they are not conffiles).
set(corvelle_manifest_name com.corvelle.host.json)
set(corvelle_template_dir ${CPACK_PACKAGING_INSTALL_PREFIX}/lib/corvelle)
list(JOIN corvelle_manifest_folders " " corvelle_manifest_folders_sh)
list(JOIN corvelle_firefox_manifest_folders " " corvelle_firefox_manifest_folders_sh)
set(manifests)
if(CORVELLE_EXTENSION_IDS OR CORVELLE_FIREFOX_EXTENSION_IDS)
  add_executable(corvelle-system-manifest EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/system_manifest.cpp)
  target_link_libraries(corvelle-system-manifest PRIVATE base install_lib fmt_compiled)
endif()
if(CORVELLE_EXTENSION_IDS)
  set(manifest ${packaging_dir}/manifest/${corvelle_manifest_name})
  add_custom_command(OUTPUT ${manifest}
    COMMAND corvelle-system-manifest ${packaging_dir}/manifest ${corvelle_host_path}
            ${CORVELLE_EXTENSION_IDS}
    DEPENDS corvelle-system-manifest VERBATIM)
  list(APPEND manifests ${manifest})
  install(FILES ${manifest} DESTINATION lib/corvelle)
endif()
if(CORVELLE_FIREFOX_EXTENSION_IDS)
  set(firefox_manifest ${packaging_dir}/manifest/firefox/${corvelle_manifest_name})
  add_custom_command(OUTPUT ${firefox_manifest}
    COMMAND corvelle-system-manifest --firefox ${packaging_dir}/manifest/firefox ${corvelle_host_path}
            ${CORVELLE_FIREFOX_EXTENSION_IDS}
    DEPENDS corvelle-system-manifest VERBATIM)
  list(APPEND manifests ${firefox_manifest})
  install(FILES ${firefox_manifest} DESTINATION lib/corvelle/firefox)
endif()
if(manifests)
  add_custom_target(system-manifest ALL DEPENDS ${manifests})
endif()
foreach(script postinst postrm)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${script}.in ${packaging_dir}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()

# A manual page for each program, compressed as Debian wants them.
foreach(page corvelle-install.1 corvelle-host.1)
  add_custom_command(OUTPUT ${packaging_dir}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_dir}/man
    COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/man/${page} > ${packaging_dir}/man/${page}.gz
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/man/${page})
  list(APPEND man_pages ${packaging_dir}/man/${page}.gz)
endforeach()
add_custom_target(package-man-pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION share/man/man1)

# Debian wants the copyright and a changelog in every package's doc folder.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvelle maintainers <maintainers@corvelle.example>")
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${packaging_dir}/changelog @ONLY)
add_custom_command(OUTPUT ${packaging_dir}/changelog.gz
  COMMAND gzip -9nkf ${packaging_dir}/changelog
  DEPENDS ${packaging_dir}/changelog VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${packaging_dir}/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${packaging_dir}/changelog.gz
        DESTINATION share/doc/corvelle)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvelle)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "signs documents from web pages with the user's certificates")
set(CPACK_PACKAGE_DESCRIPTION [[
Corvelle lets a web page have document hashes signed on the user's own
computer with the user's own certificates. The browser starts its host
through the page's extension; nothing is signed before the user agrees in
a dialog.
.
This package installs the host for every user of the machine and registers
it with Google Chrome, Chromium, Microsoft Edge and Firefox, for the
extensions it was built for. Users of Brave and Vivaldi run
corvelle-install --extension-id ID to register it for themselves.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so invisible to the shared-library scan: NSS's software
# token, and p11-kit's remoting (p11-kit-client.so from p11-kit-modules, and
# p11-kit's remote program) that runs every other module in a process of its
# own. The dialog program's GTK libraries are found by the scan, as the
# host's are. libcurl serves only issuer downloads, and OpenSC only smart
# cards.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnss3, p11-kit, p11-kit-modules")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "opensc, libcurl4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_dir}/postinst ${packaging_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

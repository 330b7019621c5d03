# A Windows build's program folder (build/<preset>/app): the executable and everything it loads
# at run time, laid out as it looks for them: the Qt, ICU, libqrencode and compiler runtime DLLs
# beside it,
# Qt's platform plugin in platforms/ and its style in styles/, Qt's own texts in Brazilian
# Portuguese in translations/ (Debian's qt6-translations-l10n: the same file as the Linux agent
# loads), the images beside it, the ESC/POS
# capability database in escpos/, and the licences of the other people's code it carries
# (THIRD-PARTY.txt, licenses/). Copied after each link of the program.
function(windows_runtime_folder target)
  set(dir ${PROJECT_BINARY_DIR}/app)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})

  set(PRINTER_AGENT_QT_TRANSLATION /usr/share/qt6/translations/qtbase_pt_BR.qm
      CACHE FILEPATH "Qt's Brazilian Portuguese translation that the program folder carries")
  set(qt_translation ${PRINTER_AGENT_QT_TRANSLATION})
  if(NOT EXISTS "${qt_translation}")
    message(FATAL_ERROR "${qt_translation} not found (Debian: qt6-translations-l10n)")
  endif()

  set(dlls)
  foreach(qt Qt6::Core Qt6::Gui Qt6::Widgets)
    list(APPEND dlls $<TARGET_FILE:${qt}>)
  endforeach()
  # ICU's DLLs lie in bin/ beside the lib/ of its import libraries (the SDK's and MSYS2's alike).
  get_filename_component(icu_lib_dir "${ICU_UC_LIBRARY}" DIRECTORY)
  file(GLOB icu_dlls "${icu_lib_dir}/../bin/icuuc*.dll" "${icu_lib_dir}/../bin/icudt*.dll")
  if(NOT icu_dlls)
    message(FATAL_ERROR "ICU's DLLs not found beside ${icu_lib_dir}")
  endif()
  list(APPEND dlls ${icu_dlls})
  # libqrencode's DLL: beside its import library (the SDK's) or in bin/ (MSYS2's).
  get_filename_component(qrencode_lib_dir "${QRENCODE_LIBRARY}" DIRECTORY)
  file(GLOB qrencode_dlls "${qrencode_lib_dir}/libqrencode*.dll"
       "${qrencode_lib_dir}/../bin/libqrencode*.dll")
  if(NOT qrencode_dlls)
    message(FATAL_ERROR "libqrencode's DLL not found beside ${qrencode_lib_dir}")
  endif()
  list(APPEND dlls ${qrencode_dlls})
  # The compiler's runtime: the Qt DLLs need it, so the program links it dynamically too. A
  # cross compiler finds it among its libraries; MSYS2 keeps it beside the compiler.
  get_filename_component(compiler_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
  foreach(name libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      set(found ${compiler_dir}/${name})
    endif()
    if(NOT EXISTS "${found}")
      message(FATAL_ERROR "${name} of the compiler not found")
    endif()
    list(APPEND dlls ${found})
  endforeach()

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/platforms ${dir}/styles ${dir}/escpos
            ${dir}/translations
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> ${dir}/platforms
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> ${dir}/styles
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            ${PROJECT_SOURCE_DIR}/assets/escpos/capabilities.json ${dir}/escpos
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qt_translation} ${dir}/translations
    VERBATIM)
  # The licences of what the folder carries (THIRD-PARTY.txt, licenses/), from the Debian
  # packages the SDK and the cross compiler's runtime were built from. A native build on Windows
  # (MSYS2) has no Debian packages to read them from.
  if(PRINTER_AGENT_WINDOWS_SDK)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-third-party ${dir}
              ${PRINTER_AGENT_WINDOWS_SDK} ${CMAKE_CXX_COMPILER}
      VERBATIM)
  endif()
endfunction()

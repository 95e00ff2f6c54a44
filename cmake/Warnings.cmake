# Compiler warnings for the project's own targets (not for third-party headers).
function(scanstudio_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(SCANSTUDIO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(SCANSTUDIO_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

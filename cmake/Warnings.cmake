# Applied to every target of the project; third-party headers come in as SYSTEM includes.
add_compile_options(-Wall -Wextra)
if(UPDATER_WERROR)
    add_compile_options(-Werror)
endif()

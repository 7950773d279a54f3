# lumaro_development_build_default(<build type> <out var>): whether `lumaro` is a development
# build unless LUMARO_DEVELOPMENT_BUILD says otherwise: off for the optimised build types.
function(lumaro_development_build_default build_type out)
  if(build_type MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(${out} OFF PARENT_SCOPE)
  else()
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()

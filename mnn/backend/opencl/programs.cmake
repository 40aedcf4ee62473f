# Embeds the OpenCL programs of backend/opencl/cl into the runtime at build time.
set(_mnn_cl_dir ${CMAKE_CURRENT_LIST_DIR}/cl)
file(GLOB _mnn_cl_programs CONFIGURE_DEPENDS ${_mnn_cl_dir}/*.cl)
set(_mnn_cl_table ${CMAKE_CURRENT_BINARY_DIR}/generated/OpenCLProgramMap.cpp)
add_custom_command(
  OUTPUT ${_mnn_cl_table}
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${_mnn_cl_dir} -DOUT=${_mnn_cl_table} -P ${CMAKE_CURRENT_LIST_DIR}/embed_programs.cmake
  DEPENDS ${_mnn_cl_programs} ${CMAKE_CURRENT_LIST_DIR}/embed_programs.cmake
  COMMENT "Embedding OpenCL programs"
  VERBATIM)
target_sources(mnn_runtime PRIVATE ${_mnn_cl_table})
find_path(MNN_OPENCL_INCLUDE_DIR CL/cl.h REQUIRED) # headers for the C types only


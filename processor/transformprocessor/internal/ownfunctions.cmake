# The transform processor's own functions: the log-format parsers, the
# metric, data point and span functions, and one test binary for them.
set(tp_own ${CMAKE_CURRENT_LIST_DIR})

quarnel_add_library(quarnel_transform_logparsing
  SOURCES ${tp_own}/logparsingfuncs/logformats.cc ${tp_own}/logparsingfuncs/factories.cc
  DEPS quarnel_tslfuncs_argrecord quarnel_tdata)

quarnel_add_library(quarnel_transform_ownfuncs_logs
  SOURCES ${tp_own}/logs/own_functions.cc
  DEPS quarnel_transform_logparsing quarnel_tsl_tsllog)

quarnel_add_tests(transform_functions_tests
  SOURCES ${tp_own}/logparsingfuncs/logformats_test.cc
  DEPS quarnel_transform_ownfuncs_logs quarnel_tslfuncs_evaltesting)

quarnel_add_library(quarnel_transform_ownfuncs_metrics
  SOURCES ${tp_own}/metrics/func_convert.cc ${tp_own}/metrics/func_extract.cc ${tp_own}/metrics/func_percentile.cc
          ${tp_own}/metrics/func_histograms.cc ${tp_own}/metrics/own_functions.cc ${tp_own}/metrics/record.cc
  DEPS quarnel_tslfuncs_argrecord quarnel_tsl_tslmetric quarnel_tsl_tsldatapoint quarnel_expohisto)
target_sources(transform_functions_tests PRIVATE ${tp_own}/metrics/metric_functions_test.cc)
target_link_libraries(transform_functions_tests PRIVATE quarnel_transform_ownfuncs_metrics)

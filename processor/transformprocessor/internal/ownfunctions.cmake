# The transform processor's own functions: the log-format parsers, the
# metric, data point and span functions, and one test binary for them.
set(tp_own ${CMAKE_CURRENT_LIST_DIR})

# The parsers alone (for the fuzz target and the benchmark), then their
# statement-language factories.
quarnel_add_library(quarnel_transform_logformats SOURCES ${tp_own}/logparsingfuncs/logformats.cc DEPS quarnel_tdata)
quarnel_add_library(quarnel_transform_logparsing
  SOURCES ${tp_own}/logparsingfuncs/factories.cc
  DEPS quarnel_transform_logformats quarnel_tslfuncs_argrecord)

quarnel_add_library(quarnel_transform_ownfuncs_logs
  SOURCES ${tp_own}/logs/own_functions.cc
  DEPS quarnel_transform_logparsing quarnel_tsl_tsllog)

# The record check of the create functions, shared by the metric and span functions.
quarnel_add_library(quarnel_transform_ownfuncs_record SOURCES ${tp_own}/metrics/record.cc DEPS quarnel_tslfuncs_argrecord)

quarnel_add_library(quarnel_transform_ownfuncs_metrics
  SOURCES ${tp_own}/metrics/func_convert.cc ${tp_own}/metrics/func_extract.cc ${tp_own}/metrics/func_percentile.cc
          ${tp_own}/metrics/func_histograms.cc ${tp_own}/metrics/func_aggregate.cc ${tp_own}/metrics/own_functions.cc
  DEPS quarnel_transform_ownfuncs_record quarnel_tsl_tslmetric quarnel_tsl_tsldatapoint quarnel_expohisto
       quarnel_aggregateutil)

quarnel_add_library(quarnel_transform_ownfuncs_traces
  SOURCES ${tp_own}/traces/func_semconv_span_name.cc
  DEPS quarnel_transform_ownfuncs_record quarnel_tsl_tslspan quarnel_featuregate)

quarnel_add_tests(transform_functions_tests
  SOURCES ${tp_own}/logparsingfuncs/logformats_test.cc ${tp_own}/metrics/metric_functions_test.cc
          ${tp_own}/traces/semconv_span_name_test.cc
  DEPS quarnel_transform_ownfuncs_logs quarnel_transform_ownfuncs_metrics quarnel_transform_ownfuncs_traces
       quarnel_tslfuncs_evaltesting)

/*
 * Compiles Node and Graph over DataModel, matching the header's extern template declarations.
 */
#include "service/internal/pipelinegraph/graph.h"

namespace quarnel::service::pipelinegraph {

template class Node<DataModel>;
template class Graph<DataModel>;

}  // namespace quarnel::service::pipelinegraph

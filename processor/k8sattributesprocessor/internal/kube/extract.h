// Helpers of the pod and container extraction.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::k8sattributesprocessor::kube {

// The annotation that excludes a pod when its value is "true" (trimmed,
// any case).
inline constexpr std::string_view kIgnoreAnnotation = "quarnel.io/k8s-attributes-ignore";

// The service version of an image reference: "<tag>@<digest>", the tag or
// the digest; "cannot retrieve image name" when it names neither. No
// default tag is assumed.
Result<std::string> ParseServiceVersionFromImage(std::string_view image);

}  // namespace quarnel::k8sattributesprocessor::kube

// The resource detection processor's configuration: the detectors to run
// and their order, whether detected attributes replace the batch's, the
// HTTP client and retry of the remote detectors, and each detector's own
// section (squashed into the processor's).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "config/confighttp/client.h"
#include "config/configretry/backoff.h"
#include "processor/resourcedetectionprocessor/internal/akamai/config.h"
#include "processor/resourcedetectionprocessor/internal/alibabaecs/config.h"
#include "processor/resourcedetectionprocessor/internal/azure/aks/aks.h"
#include "processor/resourcedetectionprocessor/internal/azure/appservice/appservice.h"
#include "processor/resourcedetectionprocessor/internal/azure/config.h"
#include "processor/resourcedetectionprocessor/internal/azure/containerapps/containerapps.h"
#include "processor/resourcedetectionprocessor/internal/azure/functions/functions.h"
#include "processor/resourcedetectionprocessor/internal/consul/config.h"
#include "processor/resourcedetectionprocessor/internal/digitalocean/config.h"
#include "processor/resourcedetectionprocessor/internal/docker/config.h"
#include "processor/resourcedetectionprocessor/internal/ec2/config.h"
#include "processor/resourcedetectionprocessor/internal/ecs/config.h"
#include "processor/resourcedetectionprocessor/internal/eks/config.h"
#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/config.h"
#include "processor/resourcedetectionprocessor/internal/gcp/config.h"
#include "processor/resourcedetectionprocessor/internal/heroku/config.h"
#include "processor/resourcedetectionprocessor/internal/hetzner/hetzner.h"
#include "processor/resourcedetectionprocessor/internal/ibmcloudclassic/config.h"
#include "processor/resourcedetectionprocessor/internal/ibmcloudvpc/ibmcloudvpc.h"
#include "processor/resourcedetectionprocessor/internal/k8sapi/config.h"
#include "processor/resourcedetectionprocessor/internal/kubeadm/config.h"
#include "processor/resourcedetectionprocessor/internal/lambda/config.h"
#include "processor/resourcedetectionprocessor/internal/nova/config.h"
#include "processor/resourcedetectionprocessor/internal/openshift/config.h"
#include "processor/resourcedetectionprocessor/internal/oraclecloud/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"
#include "processor/resourcedetectionprocessor/internal/scaleway/config.h"
#include "processor/resourcedetectionprocessor/internal/system/config.h"
#include "processor/resourcedetectionprocessor/internal/tencentcvm/config.h"
#include "processor/resourcedetectionprocessor/internal/upcloud/config.h"
#include "processor/resourcedetectionprocessor/internal/vultr/vultr.h"

namespace quarnel::resourcedetectionprocessor {

// The detectors' own sections (squashed into the processor's section);
// detectors without settings have none.
struct DetectorConfig final : internal::ResourceDetectorConfig {
  // Giving a detector settings takes three matching edits: a member here, an entry in Fields so
  // the section can be loaded, and a branch in GetConfigFromType so the detector receives it.
  // Members are initialized in place, so a section left out of the configuration still has defined
  // values.
  akamai::Config akamai_config{};
  alibabaecs::Config alibaba_ecs_config{};
  azure::Config azure_config{};
  aks::Config aks_config{};
  appservice::Config azureappservice_config{};
  containerapps::Config azurecontainerapps_config{};
  functions::Config azurefunctions_config{};
  digitalocean::Config digitalocean_config{};
  docker::Config docker_config{};
  // The one section whose defaults come from a function; the others start from their type's own
  // member defaults.
  gcp::Config gcp_config = gcp::CreateDefaultConfig();
  heroku::Config heroku_config{};
  hetzner::Config hetzner_config{};
  ibmcloudclassic::Config ibmcloud_classic_config{};
  ibmcloudvpc::Config ibmcloud_vpc_config{};
  scaleway::Config scaleway_config{};
  system::Config system_config{};
  k8sapi::Config k8s_api_config{};
  // Same type as k8s_api_config but a separate object, so settings written under one name have no
  // effect on the detector configured under the other.
  k8sapi::Config k8snode_config{};  // the section of the older name "k8snode"
  kubeadm::Config kubeadm_config{};
  openshift::Config openshift_config{};
  nova::Config nova_config{};
  oraclecloud::Config oraclecloud_config{};
  consul::Config consul_config{};
  // One of six sections, with alibaba_ecs, tencent_cvm, upcloud, vultr and nova, whose own
  // fail_on_missing_metadata flag makes the factory log a deprecation warning.
  ec2::Config ec2_config{};
  ecs::Config ecs_config{};
  eks::Config eks_config{};
  elasticbeanstalk::Config elasticbeanstalk_config{};
  lambda::Config lambda_config{};
  tencentcvm::Config tencent_cvm_config{};
  upcloud::Config upcloud_config{};
  vultr::Config vultr_config{};

  // Picks the section for a detector type. The return type is the internal namespace's
  // DetectorConfig, not this struct. A type without a section, such as env or dynatrace, gets a
  // default-constructed value.
  internal::DetectorConfig GetConfigFromType(const internal::DetectorType& type) const override;
  // Binds each section's key to its member. The keys are literals here, while GetConfigFromType
  // compares against the detectors' type constants, so the two lists meet only in the member they
  // name.
  static cfgmap::FieldList<DetectorConfig> Fields() {
    using D = DetectorConfig;
    // Entries are bound by member pointer, so their order need not follow the declarations; nova,
    // for example, is declared before consul but listed after lambda.
    return {
        cfgmap::Field("akamai", &D::akamai_config).Doc("Settings of the akamai detector."),
        cfgmap::Field("alibaba_ecs", &D::alibaba_ecs_config).Doc("Settings of the alibaba_ecs detector."),
        cfgmap::Field("azure", &D::azure_config).Doc("Settings of the azure detector."),
        cfgmap::Field("aks", &D::aks_config).Doc("Settings of the aks detector."),
        cfgmap::Field("azureappservice", &D::azureappservice_config).Doc("Settings of the azureappservice detector."),
        cfgmap::Field("azurecontainerapps", &D::azurecontainerapps_config)
            .Doc("Settings of the azurecontainerapps detector."),
        cfgmap::Field("azurefunctions", &D::azurefunctions_config).Doc("Settings of the azurefunctions detector."),
        cfgmap::Field("digitalocean", &D::digitalocean_config).Doc("Settings of the digitalocean detector."),
        cfgmap::Field("docker", &D::docker_config).Doc("Settings of the docker detector."),
        cfgmap::Field("gcp", &D::gcp_config).Doc("Settings of the gcp detector."),
        cfgmap::Field("heroku", &D::heroku_config).Doc("Settings of the heroku detector."),
        cfgmap::Field("hetzner", &D::hetzner_config).Doc("Settings of the hetzner detector."),
        cfgmap::Field("ibmcloud_classic", &D::ibmcloud_classic_config)
            .Doc("Settings of the ibmcloud_classic detector."),
        cfgmap::Field("ibmcloud_vpc", &D::ibmcloud_vpc_config).Doc("Settings of the ibmcloud_vpc detector."),
        cfgmap::Field("scaleway", &D::scaleway_config).Doc("Settings of the scaleway detector."),
        cfgmap::Field("system", &D::system_config).Doc("Settings of the system detector."),
        cfgmap::Field("k8s_api", &D::k8s_api_config).Doc("Settings of the k8s_api detector."),
        cfgmap::Field("k8snode", &D::k8snode_config).Doc("Settings of the k8snode detector."),
        cfgmap::Field("kubeadm", &D::kubeadm_config).Doc("Settings of the kubeadm detector."),
        cfgmap::Field("openshift", &D::openshift_config).Doc("Settings of the openshift detector."),
        cfgmap::Field("consul", &D::consul_config).Doc("Settings of the consul detector."),
        cfgmap::Field("ec2", &D::ec2_config).Doc("Settings of the ec2 detector."),
        cfgmap::Field("ecs", &D::ecs_config).Doc("Settings of the ecs detector."),
        cfgmap::Field("eks", &D::eks_config).Doc("Settings of the eks detector."),
        cfgmap::Field("elasticbeanstalk", &D::elasticbeanstalk_config)
            .Doc("Settings of the elasticbeanstalk detector."),
        cfgmap::Field("lambda", &D::lambda_config).Doc("Settings of the lambda detector."),
        cfgmap::Field("nova", &D::nova_config).Doc("Settings of the nova detector."),
        cfgmap::Field("oraclecloud", &D::oraclecloud_config).Doc("Settings of the oraclecloud detector."),
        cfgmap::Field("tencent_cvm", &D::tencent_cvm_config).Doc("Settings of the tencent_cvm detector."),
        cfgmap::Field("upcloud", &D::upcloud_config).Doc("Settings of the upcloud detector."),
        cfgmap::Field("vultr", &D::vultr_config).Doc("Settings of the vultr detector.")};
  }
};

// The record the factory reads when it creates a processor. The member initializers are not the
// full defaults: the HTTP client and retry values come from NewDefaultConfig, so a bare Config{}
// differs from what the factory supplies.
struct Config {
  // Passed on in this order after the factory has trimmed surrounding whitespace from the names.
  // By default just env is listed.
  std::vector<std::string> detectors{"env"};
  // Handed to the merge for each resource in a batch. It belongs to the single processor, so
  // processors sharing a provider still apply their own value.
  bool override = true;
  DetectorConfig detector_config{};
  // Used twice at start: to build the HTTP client, and for its timeout, which is passed separately
  // to detection. The 5 s come from NewDefaultConfig, not from this initializer.
  confighttp::ClientConfig client_config{};  // timeout 5 s by default
  // Starts at zero, which means a single detection at start.
  cfgmap::Duration refresh_interval{};
  // Processor-wide setting that replaces the flags of the same name in single detector sections.
  // It is read when the provider for a processor ID is first created.
  bool fail_on_missing_metadata = false;
  // Left at its type's defaults here; NewDefaultConfig turns retrying on and sets the intervals.
  // When enabled, Validate demands a client timeout or an elapsed limit alongside it.
  configretry::BackOffConfig retry{};

  static cfgmap::FieldList<Config> Fields();
  // "retry.enabled requires either timeout > 0 or retry.max_elapsed_time > 0
  // to bound detection".
  Error Validate() const;
};

// Starting point for loaded configurations: the factory wraps a new copy whenever a default
// configuration is requested. The result satisfies Validate as it stands, so a change to its
// timeout or retry limit has to keep that true.
Config NewDefaultConfig();

}  // namespace quarnel::resourcedetectionprocessor

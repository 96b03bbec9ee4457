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
  akamai::Config akamai_config{};
  alibabaecs::Config alibaba_ecs_config{};
  azure::Config azure_config{};
  aks::Config aks_config{};
  appservice::Config azureappservice_config{};
  containerapps::Config azurecontainerapps_config{};
  functions::Config azurefunctions_config{};
  digitalocean::Config digitalocean_config{};
  docker::Config docker_config{};
  gcp::Config gcp_config = gcp::CreateDefaultConfig();
  heroku::Config heroku_config{};
  hetzner::Config hetzner_config{};
  ibmcloudclassic::Config ibmcloud_classic_config{};
  ibmcloudvpc::Config ibmcloud_vpc_config{};
  scaleway::Config scaleway_config{};
  system::Config system_config{};
  k8sapi::Config k8s_api_config{};
  k8sapi::Config k8snode_config{};  // the section of the older name "k8snode"
  kubeadm::Config kubeadm_config{};
  openshift::Config openshift_config{};
  nova::Config nova_config{};
  oraclecloud::Config oraclecloud_config{};
  consul::Config consul_config{};
  ec2::Config ec2_config{};
  ecs::Config ecs_config{};
  eks::Config eks_config{};
  elasticbeanstalk::Config elasticbeanstalk_config{};
  lambda::Config lambda_config{};
  tencentcvm::Config tencent_cvm_config{};
  upcloud::Config upcloud_config{};
  vultr::Config vultr_config{};

  internal::DetectorConfig GetConfigFromType(const internal::DetectorType& type) const override;
  static cfgmap::FieldList<DetectorConfig> Fields() {
    using D = DetectorConfig;
    return {cfgmap::Field("akamai", &D::akamai_config),
            cfgmap::Field("alibaba_ecs", &D::alibaba_ecs_config),
            cfgmap::Field("azure", &D::azure_config),
            cfgmap::Field("aks", &D::aks_config),
            cfgmap::Field("azureappservice", &D::azureappservice_config),
            cfgmap::Field("azurecontainerapps", &D::azurecontainerapps_config),
            cfgmap::Field("azurefunctions", &D::azurefunctions_config),
            cfgmap::Field("digitalocean", &D::digitalocean_config),
            cfgmap::Field("docker", &D::docker_config),
            cfgmap::Field("gcp", &D::gcp_config),
            cfgmap::Field("heroku", &D::heroku_config),
            cfgmap::Field("hetzner", &D::hetzner_config),
            cfgmap::Field("ibmcloud_classic", &D::ibmcloud_classic_config),
            cfgmap::Field("ibmcloud_vpc", &D::ibmcloud_vpc_config),
            cfgmap::Field("scaleway", &D::scaleway_config),
            cfgmap::Field("system", &D::system_config),
            cfgmap::Field("k8s_api", &D::k8s_api_config),
            cfgmap::Field("k8snode", &D::k8snode_config),
            cfgmap::Field("kubeadm", &D::kubeadm_config),
            cfgmap::Field("openshift", &D::openshift_config),
            cfgmap::Field("consul", &D::consul_config),
            cfgmap::Field("ec2", &D::ec2_config),
            cfgmap::Field("ecs", &D::ecs_config),
            cfgmap::Field("eks", &D::eks_config),
            cfgmap::Field("elasticbeanstalk", &D::elasticbeanstalk_config),
            cfgmap::Field("lambda", &D::lambda_config),
            cfgmap::Field("nova", &D::nova_config),
            cfgmap::Field("oraclecloud", &D::oraclecloud_config),
            cfgmap::Field("tencent_cvm", &D::tencent_cvm_config),
            cfgmap::Field("upcloud", &D::upcloud_config),
            cfgmap::Field("vultr", &D::vultr_config)};
  }
};

struct Config {
  std::vector<std::string> detectors{"env"};
  bool override = true;
  DetectorConfig detector_config{};
  confighttp::ClientConfig client_config{};  // timeout 5 s by default
  cfgmap::Duration refresh_interval{};
  bool fail_on_missing_metadata = false;
  configretry::BackOffConfig retry{};

  static cfgmap::FieldList<Config> Fields();
  // "retry.enabled requires either timeout > 0 or retry.max_elapsed_time > 0
  // to bound detection".
  Error Validate() const;
};

Config NewDefaultConfig();

}  // namespace quarnel::resourcedetectionprocessor

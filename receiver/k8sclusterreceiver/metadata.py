# The cluster receiver's metrics, resource attributes and entity records
# (internal/metadatagen/metadatagen.py).
LIMIT = ("Maximum resource limit set for the container. See "
         "https://kubernetes.io/docs/reference/generated/kubernetes-api/v1.23/#resourcerequirements-v1-core for details")
REQUEST = ("Resource requested for the container. See "
           "https://kubernetes.io/docs/reference/generated/kubernetes-api/v1.23/#resourcerequirements-v1-core for details")


def gauge(description, unit, enabled=True, value="int", attributes=None, **extra):
    m = {"description": description, "unit": unit, "gauge": True, "value": value, "enabled": enabled}
    if attributes:
        m["attributes"] = attributes
        m.setdefault("settings", "enabled")  # every record its own point
    m.update(extra)
    return m


def updown(description, unit, enabled=True, attributes=None):
    m = {"description": description, "unit": unit, "sum": {"monotonic": False}, "value": "int", "enabled": enabled}
    if attributes:
        m["attributes"] = attributes
        m["settings"] = "enabled"
    return m


def selectable(m):
    m.pop("settings")
    m["strategy"] = "avg"
    return m


MEMBER = {
    "type": "k8s_cluster",
    "namespace": "quarnel::k8sclusterreceiver::metadata",
    "scope_name": "quarnel/receiver/k8sclusterreceiver",
    "sem_conv_version": "1.18.0",
    "words": {"uid": "UID", "id": "ID"},
    "attributes": {
        "condition": {"type": "string", "description": "the name of Kubernetes Node condition. Example: Ready, Memory, PID, DiskPressure"},
        "k8s.container.status.reason": {"type": "string", "description": "The reason of the current container status.",
                                        "enum": ["ContainerCreating", "CrashLoopBackOff", "CreateContainerConfigError", "ErrImagePull",
                                                 "ImagePullBackOff", "OOMKilled", "Completed", "Error", "ContainerCannotRun"]},
        "k8s.container.status.state": {"type": "string", "description": "The state of the container (terminated, running, waiting).",
                                       "enum": ["terminated", "running", "waiting"]},
        "k8s.namespace.name": {"type": "string", "description": "The k8s namespace name."},
        "k8s.persistentvolume.status.phase": {"type": "string", "description": "The phase of the PersistentVolume.",
                                              "enum": ["Pending", "Available", "Bound", "Released", "Failed"]},
        "k8s.persistentvolumeclaim.status.phase": {"type": "string", "description": "The phase of the PersistentVolumeClaim.",
                                                   "enum": ["Pending", "Bound", "Lost"]},
        "k8s.service.endpoint.address_type": {"type": "string", "description": "The address type of the endpoint.",
                                              "enum": ["IPv4", "IPv6", "FQDN"]},
        "k8s.service.endpoint.condition": {"type": "string", "description": "The condition of the endpoint.",
                                           "enum": ["ready", "serving", "terminating"]},
        "k8s.service.endpoint.zone": {"type": "string", "description": "The zone of the endpoint (empty when it has none)."},
        "resource": {"type": "string", "description": "the name of the resource on which the quota is applied"},
    },
    "metrics": {
        "k8s.container.cpu_limit": gauge(LIMIT, "{cpu}", value="double"),
        "k8s.container.cpu_request": gauge(REQUEST, "{cpu}", value="double"),
        "k8s.container.ephemeralstorage_limit": gauge(LIMIT, "By"),
        "k8s.container.ephemeralstorage_request": gauge(REQUEST, "By"),
        "k8s.container.memory_limit": gauge(LIMIT, "By"),
        "k8s.container.memory_request": gauge(REQUEST, "By"),
        "k8s.container.ready": gauge("Whether a container has passed its readiness probe (0 for no, 1 for yes)", ""),
        "k8s.container.restarts": gauge("How many times the container has restarted in the recent past. This value is pulled directly from the K8s API and the value can go indefinitely high and be reset to 0 at any time depending on how your kubelet is configured to prune dead containers. It is best to not depend too much on the exact value but rather look at it as either == 0, in which case you can conclude there were no restarts in the recent past, or > 0, in which case you can conclude there were restarts in the recent past, and not try and analyze the value beyond that.", "{restart}"),
        "k8s.container.status.reason": updown("Experimental metric, may experience breaking changes. Describes the number of K8s containers that are currently in a state for a given reason. All possible container state reasons will be reported at each time interval to avoid missing metrics. Only the value corresponding to the current state reason will be non-zero.", "{container}", False, ["k8s.container.status.reason"]),
        "k8s.container.status.state": updown("Experimental metric, may experience breaking changes. Describes the number of K8s containers that are currently in a given state. All possible container states will be reported at each time interval to avoid missing metrics. Only the value corresponding to the current state will be non-zero.", "{container}", False, ["k8s.container.status.state"]),
        "k8s.container.storage_limit": gauge(LIMIT, "By"),
        "k8s.container.storage_request": gauge(REQUEST, "By"),
        "k8s.cronjob.active_jobs": gauge("The number of actively running jobs for a cronjob", "{job}"),
        "k8s.daemonset.current_scheduled_nodes": gauge("Number of nodes that are running at least 1 daemon pod and are supposed to run the daemon pod", "{node}"),
        "k8s.daemonset.desired_scheduled_nodes": gauge("Number of nodes that should be running the daemon pod (including nodes currently running the daemon pod)", "{node}"),
        "k8s.daemonset.misscheduled_nodes": gauge("Number of nodes that are running the daemon pod, but are not supposed to run the daemon pod", "{node}"),
        "k8s.daemonset.ready_nodes": gauge("Number of nodes that should be running the daemon pod and have one or more of the daemon pod running and ready", "{node}"),
        "k8s.deployment.available": gauge("Total number of available pods (ready for at least minReadySeconds) targeted by this deployment", "{pod}"),
        "k8s.deployment.desired": gauge("Number of desired pods in this deployment", "{pod}"),
        "k8s.hpa.current_replicas": gauge("Current number of pod replicas managed by this autoscaler.", "{pod}"),
        "k8s.hpa.desired_replicas": gauge("Desired number of pod replicas managed by this autoscaler.", "{pod}"),
        "k8s.hpa.max_replicas": gauge("Maximum number of replicas to which the autoscaler can scale up.", "{pod}"),
        "k8s.hpa.min_replicas": gauge("Minimum number of replicas to which the autoscaler can scale up.", "{pod}"),
        "k8s.job.active_pods": gauge("The number of actively running pods for a job", "{pod}"),
        "k8s.job.desired_successful_pods": gauge("The desired number of successfully finished pods the job should be run with", "{pod}"),
        "k8s.job.failed_pods": gauge("The number of pods which reached phase Failed for a job", "{pod}"),
        "k8s.job.max_parallel_pods": gauge("The max desired number of pods the job should run at any given time", "{pod}"),
        "k8s.job.successful_pods": gauge("The number of pods which reached phase Succeeded for a job", "{pod}"),
        "k8s.namespace.phase": gauge("The current phase of namespaces (1 for active and 0 for terminating)", ""),
        "k8s.node.condition": gauge("The condition of a particular Node.", "{condition}", False, attributes=["condition"]),
        "k8s.persistentvolume.status.phase": updown("The current phase of the PersistentVolume (1 for the current phase, 0 for others).", "{persistentvolume}", False, ["k8s.persistentvolume.status.phase"]),
        "k8s.persistentvolume.storage.capacity": updown("The storage capacity of the PersistentVolume.", "By", False),
        "k8s.persistentvolumeclaim.status.phase": updown("The current phase of the PersistentVolumeClaim (1 for the current phase, 0 for others).", "{persistentvolumeclaim}", False, ["k8s.persistentvolumeclaim.status.phase"]),
        "k8s.persistentvolumeclaim.storage.capacity": updown("The actual storage capacity provisioned for the PersistentVolumeClaim. Only available when bound.", "By", False),
        "k8s.persistentvolumeclaim.storage.request": updown("The storage requested by the PersistentVolumeClaim.", "By", False),
        "k8s.pod.phase": gauge("Current phase of the pod (1 - Pending, 2 - Running, 3 - Succeeded, 4 - Failed, 5 - Unknown)", ""),
        "k8s.pod.status_reason": gauge("Current status reason of the pod (1 - Evicted, 2 - NodeAffinity, 3 - NodeLost, 4 - Shutdown, 5 - UnexpectedAdmissionError, 6 - Unknown)", "", False),
        "k8s.replicaset.available": gauge("Total number of available pods (ready for at least minReadySeconds) targeted by this replicaset", "{pod}"),
        "k8s.replicaset.desired": gauge("Number of desired pods in this replicaset", "{pod}"),
        "k8s.replication_controller.available": gauge("Total number of available pods (ready for at least minReadySeconds) targeted by this replication_controller", "{pod}"),
        "k8s.replication_controller.desired": gauge("Number of desired pods in this replication_controller", "{pod}"),
        "k8s.resource_quota.hard_limit": gauge("The upper limit for a particular resource in a specific namespace. Will only be sent if a quota is specified. CPU requests/limits will be sent as millicores", "{resource}", attributes=["resource"]),
        "k8s.resource_quota.used": gauge("The usage for a particular resource in a specific namespace. Will only be sent if a quota is specified. CPU requests/limits will be sent as millicores", "{resource}", attributes=["resource"]),
        "k8s.service.endpoint.count": selectable(gauge("The number of endpoints for a service, broken down by condition, address type, and zone.", "{endpoint}", False, attributes=["k8s.service.endpoint.address_type", "k8s.service.endpoint.condition", "k8s.service.endpoint.zone"])),
        "k8s.service.load_balancer.ingress.count": gauge("The number of load balancer ingress points (external IPs/hostnames) assigned to the service.", "{ingress}", False),
        "k8s.statefulset.current_pods": gauge("The number of pods created by the StatefulSet controller from the StatefulSet version", "{pod}"),
        "k8s.statefulset.desired_pods": gauge("Number of desired pods in the stateful set (the `spec.replicas` field)", "{pod}"),
        "k8s.statefulset.pod.available": updown("The number of available pods per stateful set (the `status.availableReplicas` field). A pod is available once it has been `Ready` for at least `spec.minReadySeconds`.", "{pod}", False),
        "k8s.statefulset.ready_pods": gauge("Number of pods created by the stateful set that have the `Ready` condition", "{pod}"),
        "k8s.statefulset.updated_pods": gauge("Number of pods created by the StatefulSet controller from the StatefulSet version", "{pod}"),
        "openshift.appliedclusterquota.limit": selectable(gauge("The upper limit for a particular resource in a specific namespace.", "{resource}", attributes=["k8s.namespace.name", "resource"])),
        "openshift.appliedclusterquota.used": selectable(gauge("The usage for a particular resource in a specific namespace.", "{resource}", attributes=["k8s.namespace.name", "resource"])),
        "openshift.clusterquota.limit": gauge("The configured upper limit for a particular resource.", "{resource}", attributes=["resource"]),
        "openshift.clusterquota.used": gauge("The usage for a particular resource with a configured limit.", "{resource}", attributes=["resource"]),
    },
    "resource_attributes": {
        "container.id": {"type": "string", "enabled": True, "description": "The container id."},
        "container.image.name": {"type": "string", "enabled": True, "description": "The container image name"},
        "container.image.tag": {"type": "string", "enabled": True, "description": "The container image tag"},
        "container.runtime": {"type": "string", "enabled": False, "description": "The container runtime used by Kubernetes Node."},
        "container.runtime.version": {"type": "string", "enabled": False, "description": "The version of container runtime used by Kubernetes Node."},
        "k8s.container.name": {"type": "string", "enabled": True, "description": "The k8s container name"},
        "k8s.container.status.last_terminated_reason": {"type": "string", "enabled": False, "description": "Last terminated reason of a container."},
        "k8s.cronjob.name": {"type": "string", "enabled": True, "description": "The k8s CronJob name"},
        "k8s.cronjob.uid": {"type": "string", "enabled": True, "description": "The k8s CronJob uid."},
        "k8s.daemonset.name": {"type": "string", "enabled": True, "description": "The k8s daemonset name."},
        "k8s.daemonset.uid": {"type": "string", "enabled": True, "description": "The k8s daemonset uid."},
        "k8s.deployment.name": {"type": "string", "enabled": True, "description": "The name of the Deployment."},
        "k8s.deployment.uid": {"type": "string", "enabled": True, "description": "The UID of the Deployment."},
        "k8s.hpa.name": {"type": "string", "enabled": True, "description": "The k8s hpa name."},
        "k8s.hpa.scaletargetref.apiversion": {"type": "string", "enabled": False, "description": "The API version of the target resource to scale for the HorizontalPodAutoscaler."},
        "k8s.hpa.scaletargetref.kind": {"type": "string", "enabled": False, "description": "The kind of the target resource to scale for the HorizontalPodAutoscaler."},
        "k8s.hpa.scaletargetref.name": {"type": "string", "enabled": False, "description": "The name of the target resource to scale for the HorizontalPodAutoscaler."},
        "k8s.hpa.uid": {"type": "string", "enabled": True, "description": "The k8s hpa uid."},
        "k8s.job.name": {"type": "string", "enabled": True, "description": "The k8s pod name."},
        "k8s.job.uid": {"type": "string", "enabled": True, "description": "The k8s job uid."},
        "k8s.kubelet.version": {"type": "string", "enabled": False, "description": "The version of Kubelet running on the node."},
        "k8s.namespace.name": {"type": "string", "enabled": True, "description": "The k8s namespace name."},
        "k8s.namespace.uid": {"type": "string", "enabled": True, "description": "The k8s namespace uid."},
        "k8s.node.name": {"type": "string", "enabled": True, "description": "The k8s node name."},
        "k8s.node.uid": {"type": "string", "enabled": True, "description": "The k8s node uid."},
        "k8s.persistentvolume.name": {"type": "string", "enabled": True, "description": "The name of the PersistentVolume."},
        "k8s.persistentvolume.reclaim_policy": {"type": "string", "enabled": False, "description": "The reclaim policy of the PersistentVolume.", "enum": ["Delete", "Recycle", "Retain"]},
        "k8s.persistentvolume.uid": {"type": "string", "enabled": True, "description": "The UID of the PersistentVolume."},
        "k8s.persistentvolumeclaim.name": {"type": "string", "enabled": True, "description": "The name of the PersistentVolumeClaim."},
        "k8s.persistentvolumeclaim.uid": {"type": "string", "enabled": True, "description": "The UID of the PersistentVolumeClaim."},
        "k8s.pod.name": {"type": "string", "enabled": True, "description": "The k8s pod name."},
        "k8s.pod.qos_class": {"type": "string", "enabled": False, "description": "The k8s pod qos class name. One of Guaranteed, Burstable, BestEffort."},
        "k8s.pod.uid": {"type": "string", "enabled": True, "description": "The k8s pod uid."},
        "k8s.replicaset.name": {"type": "string", "enabled": True, "description": "The k8s replicaset name"},
        "k8s.replicaset.uid": {"type": "string", "enabled": True, "description": "The k8s replicaset uid"},
        "k8s.replicationcontroller.name": {"type": "string", "enabled": True, "description": "The k8s replicationcontroller name."},
        "k8s.replicationcontroller.uid": {"type": "string", "enabled": True, "description": "The k8s replicationcontroller uid."},
        "k8s.resourcequota.name": {"type": "string", "enabled": True, "description": "The k8s resourcequota name."},
        "k8s.resourcequota.uid": {"type": "string", "enabled": True, "description": "The k8s resourcequota uid."},
        "k8s.service.name": {"type": "string", "enabled": True, "description": "The name of the Service."},
        "k8s.service.publish_not_ready_addresses": {"type": "bool", "enabled": False, "description": "Whether the Service publishes the addresses of endpoints that are not ready."},
        "k8s.service.traffic_distribution": {"type": "string", "enabled": False, "description": "The traffic distribution preference of the Service."},
        "k8s.service.type": {"type": "string", "enabled": True, "description": "The type of the Service (ClusterIP, NodePort, LoadBalancer, ExternalName)."},
        "k8s.service.uid": {"type": "string", "enabled": True, "description": "The UID of the Service."},
        "k8s.statefulset.name": {"type": "string", "enabled": True, "description": "The k8s statefulset name."},
        "k8s.statefulset.uid": {"type": "string", "enabled": True, "description": "The k8s statefulset uid."},
        "k8s.storageclass.name": {"type": "string", "enabled": True, "description": "The name of the StorageClass."},
        "openshift.clusterquota.name": {"type": "string", "enabled": True, "description": "The k8s ClusterResourceQuota name."},
        "openshift.clusterquota.uid": {"type": "string", "enabled": True, "description": "The k8s ClusterResourceQuota uid."},
        "os.description": {"type": "string", "enabled": False, "description": "The os description used by Kubernetes Node."},
        "os.type": {"type": "string", "enabled": False, "description": "The os type used by Kubernetes Node."},
    },
    # Entity records: type, identifying attribute, descriptive ones, others.
    "entities": {
        "K8sNamespaceEntity": ("k8s.namespace", "k8s.namespace.uid", ["k8s.namespace.name"], []),
        "K8sNodeEntity": ("k8s.node", "k8s.node.uid", ["k8s.node.name", "k8s.kubelet.version", "container.runtime", "container.runtime.version", "os.description", "os.type"], []),
        "K8sDeploymentEntity": ("k8s.deployment", "k8s.deployment.uid", ["k8s.deployment.name"], ["k8s.namespace.name"]),
        "K8sReplicasetEntity": ("k8s.replicaset", "k8s.replicaset.uid", ["k8s.replicaset.name"], ["k8s.namespace.name"]),
        "K8sStatefulsetEntity": ("k8s.statefulset", "k8s.statefulset.uid", ["k8s.statefulset.name"], ["k8s.namespace.name"]),
        "K8sDaemonsetEntity": ("k8s.daemonset", "k8s.daemonset.uid", ["k8s.daemonset.name"], ["k8s.namespace.name"]),
        "K8sCronjobEntity": ("k8s.cronjob", "k8s.cronjob.uid", ["k8s.cronjob.name"], ["k8s.namespace.name"]),
        "K8sJobEntity": ("k8s.job", "k8s.job.uid", ["k8s.job.name"], ["k8s.namespace.name"]),
        "K8sPodEntity": ("k8s.pod", "k8s.pod.uid", ["k8s.pod.name", "k8s.pod.qos_class"], ["k8s.namespace.name", "k8s.node.name"]),
        "K8sContainerEntity": ("k8s.container", "container.id", ["k8s.container.name", "container.image.name", "container.image.tag", "k8s.container.status.last_terminated_reason"], ["k8s.pod.uid", "k8s.pod.name", "k8s.namespace.name", "k8s.node.name"]),
        "K8sReplicationcontrollerEntity": ("k8s.replicationcontroller", "k8s.replicationcontroller.uid", ["k8s.replicationcontroller.name"], ["k8s.namespace.name"]),
        "K8sResourcequotaEntity": ("k8s.resourcequota", "k8s.resourcequota.uid", ["k8s.resourcequota.name"], ["k8s.namespace.name"]),
        "K8sPersistentvolumeEntity": ("k8s.persistentvolume", "k8s.persistentvolume.uid", ["k8s.persistentvolume.name", "k8s.storageclass.name", "k8s.persistentvolume.reclaim_policy"], []),
        "K8sPersistentvolumeclaimEntity": ("k8s.persistentvolumeclaim", "k8s.persistentvolumeclaim.uid", ["k8s.persistentvolumeclaim.name"], ["k8s.namespace.name", "k8s.storageclass.name"]),
        "K8sHpaEntity": ("k8s.hpa", "k8s.hpa.uid", ["k8s.hpa.name", "k8s.hpa.scaletargetref.apiversion", "k8s.hpa.scaletargetref.kind", "k8s.hpa.scaletargetref.name"], ["k8s.namespace.name"]),
        "OpenshiftClusterquotaEntity": ("openshift.clusterquota", "openshift.clusterquota.uid", ["openshift.clusterquota.name"], []),
    },
}

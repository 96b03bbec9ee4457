# The system scraper's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "system",
    "namespace": "quarnel::systemscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/systemscraper",
    "sem_conv_version": "1.9.0",
    "metrics": {
        "system.uptime": {
            "description": "The time the system has been running", "unit": "s",
            "gauge": True, "value": "double", "enabled": True},
    },
}

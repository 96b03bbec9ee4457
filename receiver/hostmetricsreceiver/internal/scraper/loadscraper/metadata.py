# The load scraper's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "load",
    "namespace": "quarnel::loadscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/loadscraper",
    "sem_conv_version": "1.9.0",
    "metrics": {
        "system.cpu.load_average.15m": {
            "description": "Average CPU Load over 15 minutes.", "unit": "{thread}",
            "gauge": True, "value": "double", "enabled": True},
        "system.cpu.load_average.1m": {
            "description": "Average CPU Load over 1 minute.", "unit": "{thread}",
            "gauge": True, "value": "double", "enabled": True},
        "system.cpu.load_average.5m": {
            "description": "Average CPU Load over 5 minutes.", "unit": "{thread}",
            "gauge": True, "value": "double", "enabled": True},
    },
}

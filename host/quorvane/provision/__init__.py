"""Host stand-in for the backend's provisioning package."""

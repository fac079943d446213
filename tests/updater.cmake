# Updater tests.

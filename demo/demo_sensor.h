#ifndef KIVOZEB_DEMO_DEMO_SENSOR_H
#define KIVOZEB_DEMO_DEMO_SENSOR_H

/// Starts and stops the sensor in a network namespace of the demo's own
/// and prints what it did; 0 when it went as expected or was skipped
/// because the machine refuses namespaces.
int runSensorDemo();

#endif

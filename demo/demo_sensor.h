#ifndef KIVOZEB_DEMO_DEMO_SENSOR_H
#define KIVOZEB_DEMO_DEMO_SENSOR_H

/// Starts and stops the sensor in the demo's network namespace (named by
/// $KIVOZEB_DEMO_NETNS, made by scripts/demo.sh) and prints what it did; 0
/// when it went as expected or was skipped because there is none.
int runSensorDemo();

#endif

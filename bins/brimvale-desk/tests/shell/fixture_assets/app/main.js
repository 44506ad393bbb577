window.fixtureModule = "ran";

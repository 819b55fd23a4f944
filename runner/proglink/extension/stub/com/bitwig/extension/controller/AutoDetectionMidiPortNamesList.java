package com.bitwig.extension.controller;

import java.util.ArrayList;
import java.util.List;

public class AutoDetectionMidiPortNamesList {
  private final List<String[][]> names = new ArrayList<>();

  public void add(String[] inputs, String[] outputs) { names.add(new String[][] {inputs, outputs}); }
  public int getCount() { return names.size(); }
}

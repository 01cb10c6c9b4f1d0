#include <zrbrivet/zrbrivet.h>

#include <iostream>
#include <string>

int main() {
    std::string version;
    zrLibGetVersion(&version);
    zrCmdFrame frame;
    frame.SetCmdID(0x40);
    unsigned char id = 0;
    frame.GetCmdID(&id);
    std::cout << "zrbrivet " << version << " frame " << int{id} << "\n";
    return id == 0x40 ? 0 : 1;
}
